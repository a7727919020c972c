#pragma once
// POST "/admin/revoke_integrations": a master-key holder withdraws every stored GitHub
// integration of every client and user. HTTP only, no MCP tool.
#include <memory>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo_core {
class ConfigService;
class ThirdPartyIntegrationService;
}  // namespace kivo_core

namespace kivo::github::routes {

class GithubAdminRoutes {
 public:
  GithubAdminRoutes(std::shared_ptr<kivo_core::ThirdPartyIntegrationService> service,
                    std::shared_ptr<kivo_core::ConfigService> config)
      : third_party_integration_service(std::move(service)), config_(std::move(config)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubAdminRoutes>& routes);

  // {"result": "ok"} once every grant was revoked (or GitHub no longer knew it) and the
  // records deleted, {"result": "no integrations found"} when there were none. Records whose
  // revocation GitHub refused stay stored, and the answer is 502.
  boost::json::value revoke_integrations(
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;

 private:
  const std::shared_ptr<kivo_core::ConfigService> config_;
};

}  // namespace kivo::github::routes
