#pragma once
// POST "/userinfo": the Larmo profile of the account the request's credentials name.
#include <functional>
#include <memory>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/larmo/auth/auth.h"

namespace kivo_core {
class ConfigService;
class ThirdPartyIntegrationService;
}  // namespace kivo_core

namespace kivo::larmo::routes {

// The request's Larmo credentials, from its headers.
using GetAuthScheme =
    std::function<std::shared_ptr<const auth::LarmoAuth>(const kivo::handler::ExposedDefaultHeaders&)>;

class LarmoUserRoutes {
 public:
  // Registers "userinfo" for POST "/userinfo" on `router`.
  LarmoUserRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                  std::shared_ptr<const kivo_core::ConfigService> config,
                  std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service);

  const std::shared_ptr<const kivo_core::ConfigService> config;
};

}  // namespace kivo::larmo::routes
