#pragma once
// Base of the descriptions of how a user links an account of the outside service.
#include <string>

namespace kivo::common::auth {

inline constexpr const char* PLUGIN_AUTHENTICATION_SCHEME_DESCRIPTION =
    "Base class for plugin authentication schemes.";

// Base class for plugin authentication schemes.
class PluginAuthenticationScheme {
 public:
  virtual ~PluginAuthenticationScheme() = default;
  // The kind of authentication; fixed at construction.
  const std::string& type() const noexcept { return type_; }
  // Refused: the kind is frozen. Throws kivo::record::ValidationError; nothing changes.
  void set_type(const std::string& value);

 protected:
  explicit PluginAuthenticationScheme(std::string type) : type_(std::move(type)) {}
  // Throws the record facility's validation error unless `given` equals `literal`.
  static void check_literal(const char* record, const std::string& given, const char* literal);

 private:
  std::string type_;
};

}  // namespace kivo::common::auth
