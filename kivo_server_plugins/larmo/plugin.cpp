#include "kivo_server_plugins/larmo/plugin.h"

#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/answer.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "platform/http_client/encoding.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::larmo {

namespace json = boost::json;
using kivo::common::IntegrationDoesNotExistException;
using kivo_core::ThirdPartyIntegrationAuth;

namespace {

std::optional<std::string> text_param(const json::object& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::invalid_argument("Parameter \"" + std::string(key) + "\" must be text");
  return std::string(v->as_string());
}

std::string required_text(const json::object& object, std::string_view key, std::string_view what) {
  const auto text = text_param(object, key);
  if (!text)
    throw std::invalid_argument(std::string(what) + " has no \"" + std::string(key) + "\"");
  return *text;
}

}  // namespace

LarmoSettings LarmoSettings::read(const kivo_core::ConfigService* config) {
  using kivo::common::read_setting;
  return {
      read_setting(config, CLIENT_ID),         read_setting(config, CLIENT_SECRET),
      read_setting(config, AUTHORIZATION_URL), read_setting(config, BASE_URL),
      read_setting(config, API_VERSION),       read_setting(config, kivo::common::KIVO_API_URL)};
}

LarmoPlugin::LarmoPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS,
                              {.cache = true, .config = true}),
      settings(LarmoSettings::read(context.config.get())) {
  name = "larmo";
  version = "0.1.0";
  description = "Larmo API plugin";
  icon = "//larmo.png";
  keep_oauth_state();
  routes = std::make_unique<LarmoApiRoutes>(context, [this] {
    auto scheme = auth_scheme();
    if (!scheme)
      throw kivo_core::KivoException(
          "Master keys are not supported here: the larmo plugin has no default credentials", 403);
    return scheme;
  });
}

std::string LarmoPlugin::authorization_url() const { return settings.authorization_url; }

std::string LarmoPlugin::base_url() const { return settings.base_url; }

std::string LarmoPlugin::api_version() const { return settings.api_version; }

std::string LarmoPlugin::_get_redirect_uri() const {
  return settings.kivo_api_url + authorize_callback_url();
}

// ---- account linking -------------------------------------------------------------------

std::string LarmoPlugin::initialize_authorization(const std::string& callback_url,
                                                  const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  kivo::common::require_settings("Larmo OAuth client",
                                 {{LarmoSettings::CLIENT_ID, settings.client_id},
                                  {LarmoSettings::CLIENT_SECRET, settings.client_secret}});
  const std::string state = integration_helper->create_state_hash(
      json::object{{"client_id", client->id}, {"user_id", user_id}}, callback_url);
  const kivo::http::Params query{{"response_type", "code"},
                                 {"client_id", settings.client_id},
                                 {"redirect_uri", _get_redirect_uri()},
                                 {"scope", "all"},
                                 {"state", state}};
  return authorization_url() + "?" + kivo::http::form_body(query);
}

json::value LarmoPlugin::initialize_custom_configuration(const json::object&,
                                                         const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

std::string LarmoPlugin::success_authorize_callback(const json::object& params) {
  const auto tenant = text_param(params, "tenant");
  if (!tenant || tenant->empty())
    throw kivo_core::UnauthorizedException("Tenant parameter missing from callback");
  const auto* state = params.if_contains("state");
  if (state == nullptr || !state->is_object())
    throw std::invalid_argument("The callback carries no state");
  const std::string client_id = required_text(state->as_object(), "client_id", "The state");
  const std::string user_id = required_text(state->as_object(), "user_id", "The state");

  const json::object token = _get_token(text_param(params, "code"), *tenant);
  const std::string access_token = required_text(token, "access_token", "The Larmo token answer");

  ThirdPartyIntegrationAuth record;
  record.client_id = kivo::common::helper::canonical_uuid(client_id);
  record.user_id = kivo::common::helper::canonical_uuid(user_id);
  record.connector = name;
  record.user_identifier = _get_user_identifier(access_token, *tenant);
  record.auth_string = kivo::json_text::spaced(token);
  record.auth_scopes = services::split_scopes(token);
  context.third_party_integration_service->create_integration(record);
  return record.user_identifier;
}

json::object LarmoPlugin::_get_token(const std::optional<std::string>& code,
                                     const std::string& tenant) const {
  kivo::http::Params form{{"grant_type", "authorization_code"}};
  if (code) form.emplace_back("code", *code);
  form.emplace_back("redirect_uri", _get_redirect_uri());
  const auto response = services::send_larmo_request(
      "POST", base_url() + "/oauth/token",
      {{"Tenant", tenant}, {"Content-Type", "application/x-www-form-urlencoded"}},
      std::pair{settings.client_id, settings.client_secret}, form);
  if (response.status != 200) {
    throw kivo_core::UnauthorizedException("Failed to exchange code for token: " + response.body);
  }
  const json::value body = kivo::common::answer::parse("Larmo", response);
  json::object token = kivo::common::answer::object_of("Larmo", body, "The token answer");
  token["tenant"] = tenant;
  return token;
}

std::string LarmoPlugin::_get_user_identifier(const std::string& access_token,
                                              const std::string& tenant) const {
  const auto response = services::send_larmo_request(
      "GET", base_url() + "/" + api_version() + "/users/me",
      {{"Authorization", "Bearer " + access_token}, {"Tenant", tenant}});
  if (response.status != 200)
    throw kivo_core::UnauthorizedException("Failed to get user info: " + response.body);
  const json::value body = kivo::common::answer::parse("Larmo", response);
  const json::object& user = kivo::common::answer::object_of("Larmo", body, "The user answer");
  // Without an e-mail address the integration would be stored under a made-up identifier.
  const auto email = text_param(user, "email");
  if (!email) kivo::common::answer::refuse("Larmo", "the user answer has no \"email\"");
  return *email + "_" + tenant;
}

// ---- stored integrations ---------------------------------------------------------------

json::value LarmoPlugin::get_integration(const std::string& user_identifier,
                                         const ExposedDefaultHeaders& headers) {
  auto integration = std::make_shared<ThirdPartyIntegrationAuth>(
      caller_integration(user_identifier, headers, true));
  const json::value stored = json::parse(integration->auth_string);
  if (!stored.is_object())
    throw std::invalid_argument("The stored Larmo credentials are not a JSON object");
  const auto& token_info = stored.as_object();
  auto credentials = std::make_shared<auth::LarmoCredentials>(
      text_param(token_info, "access_token"), text_param(token_info, "refresh_token"),
      text_param(token_info, "tenant"), integration);
  services::LarmoServiceBase service(credentials, context.config,
                                     context.third_party_integration_service, context.cache);
  // The refresh writes the new text into the shared record as well as the store; an answer
  // without an access token leaves the record as it was read.
  const std::string read_text = integration->auth_string;
  if (!service.refresh_token()) integration->auth_string = read_text;
  return kivo::common::helper::integration_record_json(*integration);
}

void LarmoPlugin::with_authentication_scheme(
    std::shared_ptr<kivo::auth::AuthenticationScheme> scheme) {
  std::lock_guard lock(auth_scheme_mutex_);
  auth_scheme_ = std::move(scheme);
}

std::shared_ptr<kivo::auth::AuthenticationScheme> LarmoPlugin::auth_scheme() const {
  std::lock_guard lock(auth_scheme_mutex_);
  return auth_scheme_;
}

std::vector<kivo::common::Setting> LarmoPlugin::required_settings() const {
  return {LarmoSettings::CLIENT_ID, LarmoSettings::CLIENT_SECRET};
}

kivo::common::SettingList settings() {
  using S = LarmoSettings;
  static constexpr const kivo::common::Setting* LIST[] = {
      &S::CLIENT_ID, &S::CLIENT_SECRET, &S::AUTHORIZATION_URL, &S::BASE_URL, &S::API_VERSION};
  return LIST;
}

}  // namespace kivo::larmo
