/*
 * Connects the SQL integration to the plugin host: it accepts a user's database configuration,
 * tests it and stores it as an integration. A new configuration is validated as a record, looked
 * up by hash, tried against the real database and only then saved as a URL. Authorization is by
 * custom configuration, and the OAuth entry points just refuse. The code also maps database errors
 * to HTTP answers and declares the limits on query results.
 */
#include "kivo_server_plugins/sql/plugin.h"

#include <boost/json/array.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/sql/engine.h"
#include "kivo_server_plugins/sql/service/query.h"
#include "kivo_server_plugins/sql/service/url.h"
#include "kivo_server_plugins/sql/settings.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;
using service::SqlUrlService;

// Why a connection test failed, each followed by the driver's or the library's text.
const std::string CONNECTION_FAILED =
    "Database connection failed. This could be due to invalid credentials, incorrect database "
    "name, network issues, or server not whitelisting this IP address. Error: ";
const std::string INTERFACE_FAILED =
    "Database interface error. This indicates a server-side configuration issue or unsupported "
    "database type. Please contact administrators to verify if your database type is supported. "
    "Error: ";
const std::string INVALID_CONFIGURATION = "Invalid database configuration: ";

}  // namespace

// The record type registered here is the one offered by available_auth_schemes() and validated in
// initialize_custom_configuration(), so the three must change together. The query settings are
// applied before the router is created.
SqlApiPlugin::SqlApiPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS,
                              {.cache = true}) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  register_sql_exception_mapper();
  keep_oauth_state();
  custom_configuration_record(kivo::record::record_type<SqlConfig>());
  apply_query_settings(context.config.get());
  routes = std::make_unique<SqlApiRouter>(context);
}

kivo::common::auth::PluginAuthenticationSchemeResponse SqlApiPlugin::available_auth_schemes()
    const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<SqlConfig>()});
}

std::string SqlApiPlugin::initialize_authorization(const std::string&,
                                                   const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration "
      "instead.");
}

std::string SqlApiPlugin::success_authorize_callback(const json::object&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use success_custom_configuration "
      "instead.");
}

json::value SqlApiPlugin::initialize_custom_configuration(const json::object& configuration,
                                                          const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const SqlConfig sql_config = kivo::record::validate<SqlConfig>(json::value(configuration));
  // The cheap lookup comes before the connection test, so a duplicate is refused without
  // contacting the database.
  _check_if_configuration_exists(client->id, user_id, sql_config);
  _validate_configuration(sql_config);
  // Must be built by the same function as in _check_if_configuration_exists(): the hash is the key
  // stored here and looked up there, and a difference would let duplicates through.
  const std::string configuration_hash = SqlUrlService::build_configuration_hash(sql_config);
  const auto integration = store_integration(client->id, user_id, configuration_hash,
                                             SqlUrlService::build_url_from_config(sql_config),
                                             "Failed to save SQL configuration: ");
  return json::object{
      {"configuration_id", integration.id ? json::value(*integration.id) : json::value(nullptr)},
      {"configuration_name", integration.user_identifier}};
}

// A duplicate is the same hash for the same client, user and plugin name, so another user may
// store an identical configuration.
void SqlApiPlugin::_check_if_configuration_exists(const std::string& client_id,
                                                  const std::string& user_id,
                                                  const SqlConfig& configuration) const {
  const std::string integration_hash = SqlUrlService::build_configuration_hash(configuration);
  if (context.third_party_integration_service->get_integration(client_id, user_id, name,
                                                               integration_hash)) {
    throw kivo::common::IntegrationExistsException(name, integration_hash);
  }
}

// Whatever standard exception the test raises leaves as std::invalid_argument, with the original
// nested inside it. The specific handlers must stay ahead of the std::exception one, which would
// otherwise take their errors and give them the general prefix.
void SqlApiPlugin::_validate_configuration(const SqlConfig& configuration) const {
  try {
    const std::string url = SqlUrlService::build_url_from_config(configuration);
    // The engine is a temporary and is released at the end of this statement; nothing of the test
    // is kept for later queries.
    Engine::open(url)->test_connection();
  } catch (const OperationalError& e) {
    std::throw_with_nested(std::invalid_argument(CONNECTION_FAILED + e.what()));
  } catch (const InterfaceError& e) {
    std::throw_with_nested(std::invalid_argument(INTERFACE_FAILED + e.what()));
  } catch (const ConfigurationError& e) {
    // Its text already begins with "Invalid database configuration: ".
    std::throw_with_nested(std::invalid_argument(e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(INVALID_CONFIGURATION + e.what()));
  }
}

// The mapper is registered once for the process, however many plugin objects are constructed. If
// registering throws, call_once leaves the flag unset and the next call tries again.
void register_sql_exception_mapper() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo_core::register_exception_mapper(
        [](std::exception_ptr error) -> std::optional<kivo_core::ErrorAnswer> {
          try {
            std::rethrow_exception(error);
          } catch (const DatabaseError& e) {
            // Catches classes derived from DatabaseError too. The database's own message goes to
            // the client as "detail" with status 400, while other errors get no answer from this
            // mapper.
            return kivo_core::ErrorAnswer{400, json::object{{"detail", e.what()}}, {}};
          } catch (...) {
            return std::nullopt;
          }
        });
  });
}

// Both limits accept 1 to 1099511627776 (1LL << 40), so 0 cannot be used to mean unlimited. The
// settings are static because LIST, a constant itself, stores their addresses.
kivo::common::SettingList settings() {
  constexpr long long TERABYTE = 1LL << 40;
  static constexpr kivo::common::Setting MAX_RESULT_ROWS{
      service::SQL_MAX_RESULT_ROWS_SETTING, nullptr, "rows one query answers at most",
      kivo::common::setting_form::integer(1, TERABYTE)};
  static constexpr kivo::common::Setting MAX_RESULT_BYTES{
      service::SQL_MAX_RESULT_BYTES_SETTING, nullptr, "bytes of one query's answer at most",
      kivo::common::setting_form::integer(1, TERABYTE)};
  static constexpr const kivo::common::Setting* LIST[] = {&MAX_RESULT_ROWS, &MAX_RESULT_BYTES};
  return LIST;
}

}  // namespace kivo::sql
