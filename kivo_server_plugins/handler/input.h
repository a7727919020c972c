#pragma once
// The type of an uploaded-file field in a request model: the web server's uploaded file with
// the hooks through which the typed-record facility validates and describes it.
#include <any>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"
#include "platform/web/request.h"

namespace kivo::handler {

class InputFile : public kivo::web::UploadedFile {
 public:
  InputFile() = default;
  // Shares the upload's stream; the content is not copied.
  explicit InputFile(const kivo::web::UploadedFile& upload) : kivo::web::UploadedFile(upload) {}

  // The value of its "content-type" header, or nothing.
  std::optional<std::string> get_content_type() const;

  // An InputFile unchanged, or a new one made from the web server's uploaded file; anything
  // else throws std::invalid_argument("Expected UploadFile, got <type>").
  static InputFile validate(const std::any& value);
  // {"type": "string", "format": "binary"}, a new object at every call.
  static boost::json::object json_schema();
  // The typed-record facility's descriptor of the field type.
  static kivo::record::Type record_type();
};

}  // namespace kivo::handler

template <>
struct kivo::record::OpaqueTraits<kivo::handler::InputFile> {
  static kivo::record::Type type() { return kivo::handler::InputFile::record_type(); }
};

template <>
struct kivo::handler::TypeTraits<kivo::handler::InputFile> {
  static TypeRef get() { return opaque_type("InputFile"); }
};
