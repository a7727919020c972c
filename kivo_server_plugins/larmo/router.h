#pragma once
// The Larmo plugin's router: which Larmo credentials a request uses, and its route group.
#include <functional>
#include <memory>
#include <string_view>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/larmo/auth/auth.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::larmo {

// Members are set by the constructor and only read afterwards.
class LarmoApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "larmo";

  using GetDefaultAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>()>;

  // Registers POST "/userinfo" on the context's router before it returns.
  LarmoApiRoutes(const kivo::common::PluginContext& context,
                 GetDefaultAuthScheme get_default_auth_scheme);
  LarmoApiRoutes(const LarmoApiRoutes&) = delete;
  LarmoApiRoutes& operator=(const LarmoApiRoutes&) = delete;

  // A master key (KIVO_WHITELISTED_KEYS) gets the plugin's default scheme; any other caller
  // the LarmoCredentials of its stored integration: the one x-kivo-integration names, else its
  // default one. IntegrationDoesNotExistException when there is none; a stored text that is
  // not an object with text "access_token", "refresh_token" and "tenant" fails.
  std::shared_ptr<const auth::LarmoAuth> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;

 private:
  const GetDefaultAuthScheme get_default_auth_scheme_;
};

}  // namespace kivo::larmo
