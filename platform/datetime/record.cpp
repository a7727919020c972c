/*
 * Describes DateTime to the record library as an opaque type whose hooks read ISO text and write
 * it back. The type is built on the first call and shared by later ones.
 */
#include "platform/datetime/record.h"

#include <any>
#include <memory>
#include <typeindex>

namespace kivo::datetime {

kivo::record::Type record_type() {
  static const kivo::record::Type type = [] {
    auto hooks = std::make_shared<kivo::record::OpaqueType>();
    hooks->name = "datetime";
    hooks->cpp_type = std::type_index(typeid(DateTime));
    hooks->json_schema = [] {
      return boost::json::object{{"type", "string"}, {"format", "date-time"}};
    };
    hooks->validate = [](const boost::json::value& input, const std::any* attached) -> std::any {
      // An attached value takes precedence over `input`; if it holds something else, the result is
      // an empty any.
      if (attached) {
        if (const auto* value = std::any_cast<DateTime>(attached)) return *value;
        return {};
      }
      if (!input.is_string()) return {};
      return parse_iso8601(input.get_string());
    };
    hooks->dump = [](const std::any& value) -> boost::json::value {
      return boost::json::string(std::any_cast<const DateTime&>(value).to_iso());
    };
    return kivo::record::type::opaque(hooks);
  }();
  return type;
}

}  // namespace kivo::datetime
