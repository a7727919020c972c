#pragma once
// POST "/userinfo": the user information of the Google account the request's credentials name.
#include <functional>
#include <memory>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::google::routes {

// The request's outbound credentials, from its headers.
using GetAuthScheme =
    std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>(const kivo::handler::ExposedDefaultHeaders&)>;

class GoogleUserRoutes {
 public:
  // Registers "userinfo" for POST "/userinfo" on `router` (replacing an earlier handler).
  GoogleUserRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                   std::shared_ptr<kivo_core::CacheService> cache);

  const std::shared_ptr<kivo_core::CacheService> cache;  // kept for the group; the route does not use it
};

}  // namespace kivo::google::routes
