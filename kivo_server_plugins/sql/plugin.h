// The SQL database plugin: stored database connections (a custom
// configuration, tested before it is stored) and the query route.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/sql/config.h"
#include "kivo_server_plugins/sql/router.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::sql {

using kivo::handler::ExposedDefaultHeaders;

class SqlApiPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = "sql";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION = "SQL plugin";
  static constexpr const char* ICON = "//sql.png";

  explicit SqlApiPlugin(const kivo_core::ServiceBundle& services);

  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Always refused: this plugin has no OAuth 2.0 flow.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // Validates, checks for a duplicate, tests the connection, then stores it:
  // {"configuration_id": record id, "configuration_name": configuration hash}.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // The stored record, its connection URL included; only for clients that may
  // read integrations.
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;

  // IntegrationExistsException (409) when the caller stored this configuration already.
  void _check_if_configuration_exists(const std::string& client_id, const std::string& user_id,
                                      const SqlConfig& configuration) const;
  // Opens and closes a connection; std::invalid_argument saying why it failed.
  void _validate_configuration(const SqlConfig& configuration) const;

  // Injected host services.
  const std::shared_ptr<kivo_core::ConfigService> config;
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;

  std::unique_ptr<kivo::common::helper::HeaderHelper> header_helper;
  std::unique_ptr<SqlApiRouter> routes;
};

// Answers the "Database error: ..." failures of queries as 400 with their text.
// Idempotent; the plugin's constructor calls it.
void register_sql_exception_mapper();

}  // namespace kivo::sql
