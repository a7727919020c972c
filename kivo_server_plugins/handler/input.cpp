#include "kivo_server_plugins/handler/input.h"

#include <stdexcept>

#include "platform/kivo_core/services.h"

namespace kivo::handler {

namespace rec = kivo::record;

std::optional<std::string> InputFile::get_content_type() const {
  for (const auto& [name, value] : headers) {
    if (name.size() == 12) {
      std::string lower = name;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower == "content-type") return value;
    }
  }
  return content_type;
}

InputFile InputFile::validate(const std::any& value) {
  if (const auto* f = std::any_cast<InputFile>(&value)) return *f;
  if (const auto* u = std::any_cast<kivo::web::UploadedFile>(&value)) return InputFile(*u);
  std::string type = value.has_value() ? kivo_core::demangled_type_name(value.type()) : "NoneType";
  throw std::invalid_argument("Expected UploadFile, got " + type);
}

boost::json::object InputFile::json_schema() {
  return boost::json::object{{"type", "string"}, {"format", "binary"}};
}

rec::Type InputFile::record_type() {
  static const rec::Type type = [] {
    auto hooks = std::make_shared<rec::OpaqueType>();
    hooks->name = "InputFile";
    hooks->cpp_type = std::type_index(typeid(InputFile));
    hooks->json_schema = &InputFile::json_schema;
    hooks->validate = [](const boost::json::value&, const std::any* attached) -> std::any {
      if (!attached) return {};
      if (const auto* f = std::any_cast<InputFile>(attached)) return *f;
      if (const auto* u = std::any_cast<kivo::web::UploadedFile>(attached)) return InputFile(*u);
      return {};
    };
    return rec::type::input_file(hooks);
  }();
  return type;
}

}  // namespace kivo::handler
