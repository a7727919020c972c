#pragma once
// Router base of the Google plugins: which outbound credentials a request uses.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/google/routes/user.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo_core {
class CacheService;
class ClientAwareService;
class ConfigService;
class ThirdPartyIntegrationService;
class VerifyTokenService;
}  // namespace kivo_core

namespace kivo::google {

// Members are set by the constructor and only read afterwards.
class GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google";

  using GetDefaultAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>()>;

  GoogleApiRoutes(std::shared_ptr<kivo::handler::Router> router, GetDefaultAuthScheme get_default_auth_scheme,
                  std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                  std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service,
                  std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
                  std::shared_ptr<kivo_core::CacheService> cache, std::shared_ptr<const kivo_core::ConfigService> config);
  virtual ~GoogleApiRoutes() = default;
  GoogleApiRoutes(const GoogleApiRoutes&) = delete;
  GoogleApiRoutes& operator=(const GoogleApiRoutes&) = delete;

  // Constructs R and runs its _init_routes once, after every member is set.
  template <class R, class... A>
  static std::shared_ptr<R> create(A&&... args) {
    auto routes = std::make_shared<R>(std::forward<A>(args)...);
    routes->_init_routes();
    return routes;
  }

  // A master key (KIVO_WHITELISTED_KEYS) gets the plugin's default credentials; any other
  // caller the GoogleCredentials of its stored integration: the one x-kivo-integration names,
  // else its default one for integration_name(). Never refreshes or writes anything.
  std::shared_ptr<kivo::auth::AuthenticationScheme> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;
  // _get_auth_scheme as a function for the route groups; valid while this router lives.
  routes::GetAuthScheme auth_scheme_getter() const;

  // Builds the route groups on `router`: here the user-information route. Derived routers
  // replace it as a whole.
  virtual void _init_routes();
  // The connector whose integrations _get_auth_scheme reads; derived routers name their own.
  virtual std::string_view integration_name() const { return INTEGRATION_NAME; }

  const std::shared_ptr<kivo::handler::Router> router;
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<const kivo_core::ConfigService> config;
  const kivo::common::helper::HeaderHelper header_helper;

 private:
  const GetDefaultAuthScheme _get_default_auth_scheme;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> _third_party_integration_service;
};

}  // namespace kivo::google
