#pragma once
// The Twitter plugin's router: a ready API client for the caller's stored integration, with
// the access token refreshed first when it has expired, and the two route groups.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/auth/token.h"
#include "platform/kivo_core/integration.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::twitter {

class TwitterApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "twitter";

  using GetDefaultAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>()>;

  // Registers the tweet routes, then the user route, on the context's router.
  TwitterApiRoutes(const kivo::common::PluginContext& context, const TwitterSettings& settings,
                   GetDefaultAuthScheme get_default_auth_scheme);
  TwitterApiRoutes(const TwitterApiRoutes&) = delete;
  TwitterApiRoutes& operator=(const TwitterApiRoutes&) = delete;

  // Every caller is identified (a master key names no client and is refused there) and needs
  // a stored integration: the one x-kivo-integration names, else its default one;
  // IntegrationDoesNotExistException("twitter", header or "None") when there is none.
  TwitterClient _get_twitter_client(const kivo::handler::ExposedDefaultHeaders& headers) const;
  // The record's access token; an expired one (expires_at strictly before now) is refreshed
  // and the new tokens stored first, once across every thread and process sharing the store
  // (common/helper/token_refresh.h), so a rotated refresh token is sent once. A refused
  // refresh uses newer tokens stored meanwhile, else raises TokenRefreshFailedException.
  std::string _get_integration_access_token(
      const kivo_core::ThirdPartyIntegrationAuth& integration) const;
  // The token endpoint's answer to the refresh-token grant; TokenRefreshFailedException
  // with the body for any status but 200.
  boost::json::object _refresh_token(const std::string& refresh_token) const;

  const kivo::common::PluginContext& context;
  const TwitterSettings settings;
  // The local wall clock; tests replace it before serving starts.
  std::function<LocalTime()> clock = local_now;

 private:
  void _init_routes();
  // Refreshes the tokens of the stored `record`, stores and returns it.
  kivo_core::ThirdPartyIntegrationAuth refresh_stored(
      const kivo_core::ThirdPartyIntegrationAuth& record) const;

  const GetDefaultAuthScheme _get_default_auth_scheme;  // kept; no request uses it
};

}  // namespace kivo::twitter
