#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/sql/plugin.h"

#include <boost/json/array.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/sql/engine.h"
#include "kivo_server_plugins/sql/service/url.h"
#include "kivo_server_plugins/sql/settings.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;
using service::SqlUrlService;

// Why a connection test failed, each followed by the driver's or the library's text.
const std::string kConnectionFailed =
    "Database connection failed. This could be due to invalid credentials, incorrect database "
    "name, network issues, or server not whitelisting this IP address. Error: ";
const std::string kInterfaceFailed =
    "Database interface error. This indicates a server-side configuration issue or unsupported "
    "database type. Please contact administrators to verify if your database type is supported. "
    "Error: ";
const std::string kInvalidConfiguration = "Invalid database configuration: ";

}  // namespace

SqlApiPlugin::SqlApiPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services),
      config(services.find<kivo_core::ConfigService>()),
      cache(services.get<kivo_core::CacheService>()),
      client_aware_service(services.get<kivo_core::ClientAwareService>()),
      third_party_integration_service(services.get<kivo_core::ThirdPartyIntegrationService>()),
      token_service(services.get<kivo_core::VerifyTokenService>()) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  register_sql_exception_mapper();
  apply_query_settings(config.get());
  integration_helper = std::make_shared<kivo::common::helper::IntegrationHelper>(
      name, cache, third_party_integration_service, token_service, client_aware_service);
  header_helper =
      std::make_unique<kivo::common::helper::HeaderHelper>(client_aware_service, token_service);
  routes = std::make_unique<SqlApiRouter>(router, client_aware_service,
                                          third_party_integration_service, token_service);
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
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  const SqlConfig sql_config = kivo::record::validate<SqlConfig>(json::value(configuration));
  _check_if_configuration_exists(client.id, user_id, sql_config);
  _validate_configuration(sql_config);
  const std::string configuration_hash = SqlUrlService::build_configuration_hash(sql_config);
  try {
    kivo_core::ThirdPartyIntegrationAuth record;
    record.client_id = kivo::common::helper::canonical_uuid(client.id);
    record.user_id = kivo::common::helper::canonical_uuid(user_id);
    record.connector = name;
    record.user_identifier = configuration_hash;
    record.auth_string = SqlUrlService::build_url_from_config(sql_config);
    const auto integration = third_party_integration_service->create_integration(record);
    return json::object{
        {"configuration_id", integration.id ? json::value(*integration.id) : json::value(nullptr)},
        {"configuration_name", integration.user_identifier}};
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::invalid_argument(std::string("Failed to save SQL configuration: ") + e.what()));
  }
}

void SqlApiPlugin::_check_if_configuration_exists(const std::string& client_id,
                                                  const std::string& user_id,
                                                  const SqlConfig& configuration) const {
  const std::string integration_hash = SqlUrlService::build_configuration_hash(configuration);
  if (third_party_integration_service->get_integration(client_id, user_id, name,
                                                       integration_hash)) {
    throw kivo::common::IntegrationExistsException(name, integration_hash);
  }
}

void SqlApiPlugin::_validate_configuration(const SqlConfig& configuration) const {
  try {
    const std::string url = SqlUrlService::build_url_from_config(configuration);
    Engine::open(url)->test_connection();
  } catch (const OperationalError& e) {
    std::throw_with_nested(std::invalid_argument(kConnectionFailed + e.what()));
  } catch (const InterfaceError& e) {
    std::throw_with_nested(std::invalid_argument(kInterfaceFailed + e.what()));
  } catch (const ConfigurationError& e) {
    // Its text already begins with "Invalid database configuration: ".
    std::throw_with_nested(std::invalid_argument(e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(kInvalidConfiguration + e.what()));
  }
}

void SqlApiPlugin::remove_integration(const std::string& user_identifier,
                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::remove_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

bool SqlApiPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, name);
}

void SqlApiPlugin::select_integration(const std::string& user_identifier,
                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::select_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

json::value SqlApiPlugin::get_integration(const std::string& user_identifier,
                                          const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations) {
    throw kivo_core::UnauthorizedException("Client is not authorized to get integrations");
  }
  return kivo::common::helper::integration_record_json(integration_helper->get_integration_by_name(user_identifier, client.id, user_id));
}

void register_sql_exception_mapper() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo_core::register_exception_mapper(
        [](std::exception_ptr error) -> std::optional<kivo_core::ErrorAnswer> {
          try {
            std::rethrow_exception(error);
          } catch (const DatabaseError& e) {
            return kivo_core::ErrorAnswer{400, json::object{{"detail", e.what()}}, {}};
          } catch (...) {
            return std::nullopt;
          }
        });
  });
}

}  // namespace kivo::sql
