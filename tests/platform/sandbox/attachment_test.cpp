/*
 * Builds attachments from bytes plus a file name and compares the resulting MIME type with a table
 * of cases. The extension wins over the content, libmagic is asked when the name has none, and
 * application/octet-stream is the last resort. Name, data and metadata must come through
 * unchanged.
 */
#include "platform/sandbox/attachment.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo::sandbox {
namespace {

TEST(Attachment, MimeTypeFromTheNameThenTheContentElseOctetStream) {
  // The length 33 is passed because the bytes contain NULs, at which a plain C string would end.
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const struct {
    const char* filename;
    std::string data;
    const char* mime;
  } cases[] = {
      {"plot.png", "not really a png", "image/png"},
      {"REPORT.CSV", "a,b\n", "text/csv"},
      {"chart", png, "image/png"},  // no extension: libmagic reads the content
      {"notes", "plain words\n", "text/plain"},
      {"blob.unknownext", std::string("\x00\x01\x02\x03\xfe\xff", 6), "application/octet-stream"},
      {"trailing.", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto a = Attachment::from_bytes(c.data, c.filename, {{"file_path", "/out/x"}});
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.filename, c.filename);
    EXPECT_EQ(a.data, c.data);
    EXPECT_EQ(a.metadata.at("file_path"), "/out/x");
  }
}

}  // namespace
}  // namespace kivo::sandbox
