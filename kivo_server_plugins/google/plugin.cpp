#include "kivo_server_plugins/google/plugin.h"

#include <iostream>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/common/helper/token_refresh.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/auth/service_account.h"
#include "kivo_server_plugins/google/helper/stored_tokens.h"
#include "platform/google_api/api_client.h"
#include "platform/google_api/error.h"
#include "platform/google_api/methods.h"
#include "platform/google_api/token_source.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"

namespace kivo::google {

namespace json = boost::json;
using kivo::common::IntegrationDoesNotExistException;
using kivo_core::ThirdPartyIntegrationAuth;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = kivo::log::named("kivo_server_plugins.google.plugin");
  return instance;
}

std::string message_of(const std::exception& e) {
  if (const auto* k = dynamic_cast<const kivo_core::KivoException*>(&e)) return k->message();
  return e.what();
}

std::string required_text(const json::object& object, std::string_view key) {
  auto text = helper::text_member(object, key);
  if (!text) throw std::invalid_argument("Member \"" + std::string(key) + "\" is missing");
  return *text;
}

}  // namespace

json::object integration_to_json(const ThirdPartyIntegrationAuth& integration) {
  return kivo::common::helper::integration_record_json(integration);
}

GoogleSettings GoogleSettings::read(const kivo_core::ConfigService* config) {
  using kivo::common::read_setting;
  return {read_setting(config, CLIENT_ID), read_setting(config, CLIENT_SECRET),
          read_setting(config, kivo::common::KIVO_API_URL)};
}

GoogleApiPlugin::GoogleApiPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS,
                              {.cache = true, .config = true}),
      settings(GoogleSettings::read(context.config.get())),
      endpoints_(*context.config) {
  name = "google";
  version = "0.1.0";
  description = "Google API plugin";
  icon = "//google.png";
  scope = {"openid", std::string(google_api::USERINFO_EMAIL_SCOPE),
           std::string(google_api::USERINFO_PROFILE_SCOPE)};
  client_config = json::object{{"web", json::object{{"client_id", settings.client_id},
                                                    {"client_secret", settings.client_secret},
                                                    {"auth_uri", endpoints_.auth_uri()},
                                                    {"token_uri", endpoints_.token_uri()}}}};
}

void GoogleApiPlugin::initialize() {
  keep_oauth_state(DEFAULT_TOKEN_LENGTH);
  _set_routes();
}

void GoogleApiPlugin::_set_routes() {
  adopt_routes(GoogleApiRoutes::create<GoogleApiRoutes>(context, default_auth_scheme_getter()));
}

void GoogleApiPlugin::adopt_routes(std::shared_ptr<GoogleApiRoutes> built) {
  built_routes_.push_back(built);
  routes = std::move(built);
}

GoogleApiRoutes::GetDefaultAuthScheme GoogleApiPlugin::default_auth_scheme_getter() const {
  return [this] {
    auto scheme = auth_scheme();
    if (!scheme) throw std::logic_error("The " + name + " plugin has no default credentials");
    return scheme;
  };
}

void GoogleApiPlugin::with_authentication_scheme(
    std::shared_ptr<kivo::auth::AuthenticationScheme> scheme) {
  std::lock_guard lock(auth_scheme_mutex_);
  auth_scheme_ = std::move(scheme);
}

std::shared_ptr<kivo::auth::AuthenticationScheme> GoogleApiPlugin::auth_scheme() const {
  std::lock_guard lock(auth_scheme_mutex_);
  return auth_scheme_;
}

bool GoogleApiPlugin::use_service_account_defaults() {
  const std::string key =
      context.config->get_string(auth::ServiceAccountGoogleCredentials::CREDENTIAL_KEY, "");
  if (key.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  with_authentication_scheme(
      std::make_shared<auth::ServiceAccountGoogleCredentials>(context.config, scope));
  return true;
}

google_api::OAuthClientConfig GoogleApiPlugin::oauth_client() const {
  const auto& web = client_config.at("web").as_object();
  return {std::string(web.at("client_id").as_string()),
          std::string(web.at("client_secret").as_string()),
          std::string(web.at("auth_uri").as_string()),
          std::string(web.at("token_uri").as_string())};
}

std::string GoogleApiPlugin::_get_redirect_uri() const {
  return settings.kivo_api_url + authorize_callback_url();
}

// ---- account linking -------------------------------------------------------------------

std::string GoogleApiPlugin::initialize_authorization(const std::string& callback_url,
                                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  kivo::common::require_settings("Google OAuth client",
                                 {{GoogleSettings::CLIENT_ID, settings.client_id},
                                  {GoogleSettings::CLIENT_SECRET, settings.client_secret}});
  const std::string redirect_uri = _get_redirect_uri();
  const std::string state = integration_helper->create_state_hash(
      json::object{{"client_id", client->id}, {"user_id", user_id}}, callback_url);
  return google_api::authorization_url(oauth_client(), redirect_uri, scope,
                                       {{"access_type", "offline"},
                                        {"include_granted_scopes", "false"},
                                        {"prompt", "consent"},
                                        {"state", state}});
}

json::value GoogleApiPlugin::initialize_custom_configuration(const json::object&,
                                                             const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

std::string GoogleApiPlugin::success_authorize_callback(const json::object& params) {
  const auto& state = params.at("state").as_object();
  const std::string client_id = required_text(state, "client_id");
  const std::string user_id = required_text(state, "user_id");
  const auto token =
      google_api::exchange_code(kivo::http::default_client(), oauth_client(),
                                helper::text_member(params, "code"), _get_redirect_uri());

  ThirdPartyIntegrationAuth record;
  record.client_id = client_id;
  record.user_id = user_id;
  record.connector = name;
  record.user_identifier = _get_google_user_identifier(token.access_token);
  record.auth_string = helper::token_record(token.access_token, token.refresh_token, token.expiry);
  record.auth_scopes = scope;
  context.third_party_integration_service->create_integration(record);
  return record.user_identifier;
}

std::string GoogleApiPlugin::_get_google_user_identifier(const std::string& token) const {
  google_api::ApiClient client(endpoints_, std::make_shared<google_api::StaticTokenSource>(token),
                               kivo::http::default_client());
  const auto info = client.execute(google_api::methods::oauth2_userinfo_get, {});
  return required_text(info, "email");
}

// ---- stored integrations ---------------------------------------------------------------

void GoogleApiPlugin::remove_integration(const std::string& user_identifier,
                                         const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  auto& store = *context.third_party_integration_service;
  try {
    const auto record = kivo::common::helper::get_stored_integration(store, client->id, user_id,
                                                                     name, user_identifier);
    const json::value parsed = json::parse(record.auth_string);
    _revoke_google_access_token(required_text(parsed.as_object(), "access_token"));
    store.delete_integration(client->id, user_id, name, record.user_identifier);
  } catch (const kivo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(name, user_identifier));
  }
}

void GoogleApiPlugin::_revoke_google_access_token(const std::string& token) const {
  try {
    google_api::revoke_token(kivo::http::default_client(), endpoints_.revoke_uri(), token);
  } catch (const google_api::GoogleApiError& e) {
    // Google refuses tokens that already expired or were revoked; the record goes anyway.
    logger()->warn("Google did not revoke the access token of a {} integration: status {} {}", name,
                   e.status(), e.reason());
  }
}

json::value GoogleApiPlugin::get_integration(const std::string& user_identifier,
                                             const ExposedDefaultHeaders& headers) {
  return integration_to_json(
      _refresh_integration_auth_token(caller_integration(user_identifier, headers, true)));
}

std::size_t GoogleApiPlugin::refresh_waiters(const ThirdPartyIntegrationAuth& integration) const {
  return kivo::common::helper::refresh_waiters(integration);
}

google_api::UserCredentials GoogleApiPlugin::token_client() const {
  const auto client = oauth_client();
  google_api::UserCredentials c;
  c.token_uri = client.token_uri;
  c.client_id = client.client_id;
  c.client_secret = client.client_secret;
  return c;
}

ThirdPartyIntegrationAuth GoogleApiPlugin::_refresh_integration_auth_token(
    const ThirdPartyIntegrationAuth& integration) {
  const auto client = token_client();
  if (helper::stored_credentials(integration, client).valid(google_api::utc_now()))
    return integration;
  auto& store = *context.third_party_integration_service;
  try {
    return kivo::common::helper::refresh_once(
        context.cache.get(), store, integration,
        [&](const ThirdPartyIntegrationAuth& current) {
          return helper::stored_credentials(current, client).valid(google_api::utc_now());
        },
        [&](const ThirdPartyIntegrationAuth& current) {
          return helper::refresh_and_store(store, current, client);
        });
  } catch (const std::exception& e) {
    const std::string message = message_of(e);
    std::cout << "Error refreshing token " << message << std::endl;
    logger()->warn("Error refreshing the token of a {} integration: {}", name, message);
    return integration;
  }
}

std::vector<kivo::common::Setting> GoogleApiPlugin::required_settings() const {
  return {GoogleSettings::CLIENT_ID, GoogleSettings::CLIENT_SECRET};
}

namespace {

std::optional<std::string> check_json_object(std::string_view text) {
  boost::system::error_code error;
  const auto value = boost::json::parse(text, error);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos || (!error && value.is_object()))
    return std::nullopt;
  return "expected the JSON key file of a service account, as text";
}

constexpr kivo::common::Setting SERVICE_ACCOUNT_CREDENTIAL{
    auth::ServiceAccountGoogleCredentials::CREDENTIAL_KEY.data(), nullptr,
    "service account JSON key, as text",
    kivo::common::setting_form::custom(check_json_object, true)};
constexpr kivo::common::Setting SERVICE_ACCOUNT_SUBJECT{
    auth::ServiceAccountGoogleCredentials::SUBJECT_KEY.data(), nullptr,
    "user the service account acts for"};

}  // namespace

kivo::common::SettingList settings() {
  static constexpr const kivo::common::Setting* LIST[] = {
      &GoogleSettings::CLIENT_ID, &GoogleSettings::CLIENT_SECRET, &SERVICE_ACCOUNT_CREDENTIAL,
      &SERVICE_ACCOUNT_SUBJECT};
  return LIST;
}

}  // namespace kivo::google
