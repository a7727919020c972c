/*
 * Builds an Attachment from raw bytes and a name. The MIME type comes from the first source that
 * gives one: the extension table, then a look at the content, then a generic fallback. The result
 * therefore has a type even for an empty file without an extension.
 */
#include "platform/sandbox/attachment.h"

#include <array>
#include <utility>

#include "platform/codec/codec.h"
#include "platform/mime/sniff.h"

namespace kivo::sandbox {
namespace {

// `ext` is held in lower case and without its dot, because the lookup compares it with lower-cased
// text taken after the dot. An entry written any other way would not match.
struct Extension {
  std::string_view ext;
  std::string_view mime;
};

// What code in a sandbox commonly writes.
constexpr std::array<Extension, 45> EXTENSIONS{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ico", "image/vnd.microsoft.icon"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"py", "text/x-python"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"parquet", "application/vnd.apache.parquet"},
    {"bin", "application/octet-stream"},
    {"pkl", "application/octet-stream"},
    {"npy", "application/octet-stream"},
    {"ipynb", "application/x-ipynb+json"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"sqlite", "application/x-sqlite3"},
    {"db", "application/octet-stream"},
    {"rtf", "application/rtf"},
}};

constexpr std::string_view OCTET_STREAM = "application/octet-stream";
// libmagic reads types from a file's start; scanning more of a large unknown file costs time
// and names nothing more.
constexpr std::size_t MAGIC_BYTES = std::size_t(64) << 10;

// The MIME type of a file name's extension (case ignored), or "" when it is not known.
std::string mime_type_of_name(std::string_view filename) {
  // The last dot counts: "a.tar.gz" is looked up as "gz" and ".PNG" as "png". A name without a
  // dot, or one ending in a dot, has no extension.
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return {};
  const std::string ext = codec::ascii_lower(filename.substr(dot + 1));
  for (const auto& e : EXTENSIONS)
    if (e.ext == ext) return std::string(e.mime);
  return {};
}

}  // namespace

Attachment Attachment::from_bytes(std::string bytes, std::string filename,
                                  boost::json::object metadata) {
  std::string mime = mime_type_of_name(filename);
  // A known extension settles the type even if the content disagrees, and "bin" settles it as the
  // generic type without sniffing. Empty content is not sniffed either.
  if (mime.empty() && !bytes.empty())
    mime = kivo::mime::sniff_media_type(bytes, MAGIC_BYTES).value_or(std::string());
  if (mime.empty()) mime = OCTET_STREAM;
  // The values follow the member order of Attachment; data and filename are both strings, so
  // swapping them would still compile.
  return {std::move(bytes), std::move(filename), std::move(mime), std::move(metadata)};
}

}  // namespace kivo::sandbox
