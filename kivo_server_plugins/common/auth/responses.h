#pragma once
// What GET "/auth-schema" answers: the ways a user can link an account.
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/auth/custom.h"
#include "kivo_server_plugins/common/auth/oauth2.h"

namespace kivo::common::auth {

inline constexpr const char* PLUGIN_AUTHENTICATION_SCHEME_RESPONSE_DESCRIPTION =
    "Response model for plugin authentication schemes.";
inline constexpr const char* SERIALIZE_MODEL_DESCRIPTION = "Serialize the model based on the type.";

// One entry, tagged by `type`.
using AuthSchemeEntry = std::variant<CustomAuthenticationScheme, OAuth2AuthenticationScheme>;

// Response model for plugin authentication schemes.
class PluginAuthenticationSchemeResponse {
 public:
  PluginAuthenticationSchemeResponse() = default;
  explicit PluginAuthenticationSchemeResponse(std::vector<AuthSchemeEntry> supported_auth_types)
      : supported_auth_types(std::move(supported_auth_types)) {}

  // Entries given as plain data: {"type": "oauth2"}, or {"type": "custom", "config": <attached
  // record type>} is not expressible in JSON, so a custom entry from plain data is refused.
  // Throws kivo::record::ValidationError.
  static PluginAuthenticationSchemeResponse validate(const boost::json::value& input);

  // Serialize the model based on the type: {"supported_auth_types": [...]}, a custom entry as
  // {"type": "custom", "config": <JSON Schema of the configuration record>}, an OAuth entry as
  // {"type": "oauth2"}.
  boost::json::object serialize_model() const;

  std::vector<AuthSchemeEntry> supported_auth_types;
};

}  // namespace kivo::common::auth
