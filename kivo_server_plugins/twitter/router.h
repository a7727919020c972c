#pragma once
// The Twitter plugin's router: a ready API client for the caller's stored integration, with
// the access token refreshed first when it has expired, and the two route groups.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  TwitterApiRoutes(const kivo::common::PluginContext& context,
                   GetDefaultAuthScheme get_default_auth_scheme);
  TwitterApiRoutes(const TwitterApiRoutes&) = delete;
  TwitterApiRoutes& operator=(const TwitterApiRoutes&) = delete;

  // Every caller is identified (a master key names no client and is refused there) and needs
  // a stored integration: the one x-kivo-integration names, else its default one;
  // IntegrationDoesNotExistException("twitter", header or "None") when there is none.
  TwitterClient _get_twitter_client(const kivo::handler::ExposedDefaultHeaders& headers) const;
  // The record's access token; an expired one (expires_at strictly before now) is refreshed
  // and the new tokens stored first. Refreshes of one integration run one at a time, and
  // each re-reads the record once it holds the lock, so a rotated refresh token is sent once.
  std::string _get_integration_access_token(
      const kivo_core::ThirdPartyIntegrationAuth& integration) const;
  // The token endpoint's answer to the refresh-token grant; UnauthorizedException
  // "Failed to exchange code for token: " + body for any status but 200.
  boost::json::object _refresh_token(const std::string& refresh_token) const;

  const kivo::common::PluginContext& context;
  // The local wall clock; tests replace it before serving starts.
  std::function<LocalTime()> clock = local_now;

 private:
  void _init_routes();
  std::mutex& refresh_lock(const kivo_core::ThirdPartyIntegrationAuth& integration) const;

  const GetDefaultAuthScheme _get_default_auth_scheme;  // kept; no request uses it
  mutable std::mutex locks_mutex_;                      // guards refresh_locks_
  mutable std::map<std::string, std::unique_ptr<std::mutex>> refresh_locks_;
};

}  // namespace kivo::twitter
