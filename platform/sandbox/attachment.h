#pragma once
// A file handed to or taken from a sandbox: its bytes, its name, its MIME type and free-form
// metadata.
#include <string>

#include <boost/json/object.hpp>

namespace kivo::sandbox {

struct Attachment {
  std::string data;
  std::string filename;
  std::string mime_type;
  boost::json::object metadata;

  // mime_type from the file name's extension, else from the content (libmagic), else
  // "application/octet-stream".
  static Attachment from_bytes(std::string bytes, std::string filename,
                               boost::json::object metadata = {});
};

}  // namespace kivo::sandbox
