// The SQL database plugin: stored database connections (a custom
// configuration, tested before it is stored) and the query route.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/sql/config.h"
#include "kivo_server_plugins/sql/router.h"

namespace kivo::sql {

using kivo::handler::ExposedDefaultHeaders;

// Removal, existence, selection and reading of the stored connections come from the base;
// the read route gives the whole record, its connection URL included, only to clients that
// may read integrations.
class SqlApiPlugin : public kivo::common::StoredIntegrationPlugin {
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

  // IntegrationExistsException (409) when the caller stored this configuration already.
  void _check_if_configuration_exists(const std::string& client_id, const std::string& user_id,
                                      const SqlConfig& configuration) const;
  // Opens and closes a connection; std::invalid_argument saying why it failed.
  void _validate_configuration(const SqlConfig& configuration) const;

  std::unique_ptr<SqlApiRouter> routes;
};

// Answers the "Database error: ..." failures of queries as 400 with their text.
// Idempotent; the plugin's constructor calls it.
void register_sql_exception_mapper();

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::sql
