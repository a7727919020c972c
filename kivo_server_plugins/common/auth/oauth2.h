#pragma once
// Linking through an OAuth 2.0 authorization.
#include "kivo_server_plugins/common/auth/auth.h"

namespace kivo::common::auth {

inline constexpr const char* OAUTH2_AUTHENTICATION_SCHEME_DESCRIPTION =
    "OAuth2 authentication scheme.";

// OAuth2 authentication scheme.
class OAuth2AuthenticationScheme : public PluginAuthenticationScheme {
 public:
  // A `type` other than "oauth2" throws kivo::record::ValidationError.
  explicit OAuth2AuthenticationScheme(const std::string& type = "oauth2");
};

}  // namespace kivo::common::auth
