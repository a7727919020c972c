/*
 * Feeds whole multipart bodies to parse_multipart and checks the form that comes back or the
 * BadRequest that is thrown. One well-formed body serves twice: first its fields and files are
 * compared value by value, then it is cut short and altered one byte at a time. A table of broken
 * inputs covers the content type, the delimiters, the part headers and the size limits. No server
 * or socket takes part.
 */
#include "platform/web/multipart.h"

#include <gtest/gtest.h>

namespace kivo::web {
namespace {

constexpr const char* TYPE = "multipart/form-data; boundary=b0und";

// Each part aims at a parsing rule: text before the first delimiter and after the last is dropped,
// quoted values may hold escaped quotes or a semicolon, and header names and the form-data token
// match in any letter case. The first file's content holds two near-delimiters, "--b0unda" and
// "--b0un", that must stay content.
std::string good_body() {
  return "preamble to ignore\r\n"
         "--b0und\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "My title\r\n"
         "--b0und\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n"
         "X-Extra: 1\r\n"
         "\r\n"
         "line1\r\n--b0unda not a delimiter\r\n--b0un\r\n"
         "--b0und\r\n"
         "content-disposition: FORM-DATA; name=files; filename*=UTF-8''%E2%82%AC.bin; "
         "filename=\"x\"\r\n"
         "\r\n"
         "\r\n"
         "--b0und\r\n"
         "Content-Disposition: form-data; name=\"semi;colon\"\r\n"
         "\r\n"
         "v\r\n"
         "--b0und--\r\n"
         "epilogue";
}

TEST(Multipart, ParsesFieldsAndFiles) {
  MultipartForm form = parse_multipart(TYPE, good_body());
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.field("title"), "My title");
  EXPECT_EQ(form.field("semi;colon"), "v");
  ASSERT_EQ(form.files.size(), 2u);
  const UploadedFile& f = form.files[0];
  EXPECT_EQ(f.field_name, "file");
  EXPECT_EQ(f.filename, "a \"q\".txt");
  EXPECT_EQ(f.content_type, "text/plain");
  // The line break before a delimiter belongs to the delimiter, so the content ends at "--b0un"
  // with no CRLF after it.
  EXPECT_EQ(f.read_all(), "line1\r\n--b0unda not a delimiter\r\n--b0un");
  EXPECT_EQ(f.size, f.read_all().size());
  ASSERT_EQ(f.headers.size(), 3u);
  EXPECT_EQ(f.headers[2], (std::pair<std::string, std::string>{"X-Extra", "1"}));
  const UploadedFile& g = form.files[1];
  EXPECT_EQ(g.filename, "\xE2\x82\xAC.bin");  // filename* wins
  EXPECT_EQ(g.size, 0u);
  EXPECT_EQ(g.content_type, std::nullopt);
  EXPECT_EQ(form.files_named("files").size(), 1u);
}

TEST(Multipart, QuotedBoundaryAndEmptyForm) {
  MultipartForm form =
      parse_multipart("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", "--a b:c--\r\n");
  EXPECT_TRUE(form.fields.empty());
  EXPECT_TRUE(form.files.empty());
}

TEST(Multipart, RejectsBadInputWithBadRequest) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    const char* detail = nullptr;  // the answer's text, where it tells cases apart
  };
  std::string many;
  // Each of the 1001 parts is well formed on its own, so only their number can get this body
  // refused.
  for (int i = 0; i < 1001; ++i) many += "--b0und\r\n" + part;
  many += "--b0und--";
  // Where detail is null, any BadRequest will do. The long boundary has 71 characters, one more
  // than RFC 2046 allows. The 17000-byte header is tried both complete and cut off, because its
  // length must be reported in either case, not the truncation.
  const Case cases[] = {
      {"not multipart", "application/json", "--b0und--"},
      {"no boundary", "multipart/form-data", "--b0und--"},
      {"empty boundary", "multipart/form-data; boundary=", "----"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'x'), "--"},
      {"unterminated quote", "multipart/form-data; boundary=\"abc", "--abc--",
       "Malformed header parameter: unterminated quote"},
      {"empty body", TYPE, ""},
      {"no delimiter", TYPE, "just text"},
      {"garbage after delimiter", TYPE, "--b0undXYZ\r\n" + part + "--b0und--"},
      {"no close delimiter", TYPE, "--b0und\r\n" + part},
      {"truncated in headers", TYPE, "--b0und\r\nContent-Disposition: form",
       "Truncated multipart part"},
      {"truncated after delimiter", TYPE, "--b0und"},
      {"header without colon", TYPE, "--b0und\r\nBroken header\r\n\r\nv\r\n--b0und--"},
      {"folded header", TYPE, "--b0und\r\n  folded: x\r\n\r\nv\r\n--b0und--"},
      {"no disposition", TYPE, "--b0und\r\nContent-Type: text/plain\r\n\r\nv\r\n--b0und--"},
      {"no headers at all", TYPE, "--b0und\r\n\r\nv\r\n--b0und--"},
      {"no name", TYPE,
       "--b0und\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\nv\r\n--b0und--"},
      {"not form-data", TYPE,
       "--b0und\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b0und--"},
      {"bad quoted name", TYPE,
       "--b0und\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b0und--"},
      {"header too long", TYPE,
       "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(17000, 'h') +
           "\r\n\r\nv\r\n--b0und--",
       "Multipart part headers too long"},
      {"header too long, truncated", TYPE, "--b0und\r\nX: " + std::string(17000, 'h'),
       "Multipart part headers too long"},
      {"too many parts", TYPE, many},
  };
  for (const auto& c : cases) {
    try {
      parse_multipart(c.content_type, c.body);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const BadRequest& e) {
      if (c.detail) {
        EXPECT_STREQ(e.what(), c.detail) << c.what;
      }
    }
  }
}

// Every prefix and every one-byte corruption of a good body parses or is a BadRequest.
TEST(Multipart, TruncatedAndCorruptedBodiesNeverCrash) {
  const std::string body = good_body();
  // n runs up to and including the full size, so the uncut body is parsed as well. Only BadRequest
  // is caught: another exception would escape the loop and fail the test.
  for (std::size_t n = 0; n <= body.size(); ++n) {
    try {
      parse_multipart(TYPE, std::string_view(body).substr(0, n));
    } catch (const BadRequest&) {
    }
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The first five bytes have a meaning in the format, so each can break or create a line end, a
    // delimiter, a quoted value or a parameter. NUL tries a byte that would end a C string.
    for (char c : {'\r', '\n', '-', '"', ';', '\0'}) {
      std::string bad = body;
      bad[i] = c;
      try {
        parse_multipart(TYPE, bad);
      } catch (const BadRequest&) {
      }
    }
  }
}

}  // namespace
}  // namespace kivo::web
