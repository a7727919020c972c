#pragma once
// The GitHub plugin's router: which GitHub credentials a request uses, and its route groups.
#include <functional>
#include <memory>
#include <string_view>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

class GithubApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "github";

  using GetDefaultAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>()>;

  // Registers every GitHub route group on the context's router before it returns.
  GithubApiRoutes(const kivo::common::PluginContext& context,
                  GetDefaultAuthScheme get_default_auth_scheme);
  GithubApiRoutes(const GithubApiRoutes&) = delete;
  GithubApiRoutes& operator=(const GithubApiRoutes&) = delete;

  // A master key (KIVO_WHITELISTED_KEYS) gets the plugin's default scheme without any other
  // header being read; any other caller a bearer scheme of its stored integration's token: the
  // one x-kivo-integration names, else its default one. IntegrationDoesNotExistException (404)
  // when there is none. Nothing is cached between requests.
  std::shared_ptr<kivo::auth::AuthenticationScheme> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;

 private:
  void _init_routes();

  const GetDefaultAuthScheme get_default_auth_scheme_;
};

}  // namespace kivo::github
