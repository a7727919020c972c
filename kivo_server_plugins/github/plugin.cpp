/*
 * Links GitHub accounts through OAuth, stores the resulting tokens, and removes them again.
 * Linking runs in two steps: initialize_authorization caches the caller's ids under a state and
 * returns GitHub's authorize URL, then success_authorize_callback takes those ids back with a
 * code, trades the code for a token, looks up the login and stores the record. Removal revokes the
 * token at GitHub before deleting the record. Apart from stored user tokens, the plugin holds one
 * replaceable scheme for master-key requests, guarded by a mutex and read by the routes through a
 * callback.
 */
#include "kivo_server_plugins/github/plugin.h"

#include <chrono>
#include <stdexcept>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/revoke.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::github {

namespace json = boost::json;
using kivo_core::ThirdPartyIntegrationAuth;

namespace {

// Absent, null and non-text members are all refused with the same message; an empty text passes,
// so a caller that needs content has to check for it.
std::string required_text(const json::object& object, std::string_view key, std::string_view what) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string())
    throw std::invalid_argument(std::string(what) + " has no text \"" + std::string(key) + "\"");
  return std::string(v->as_string());
}

// GitHub's answer as a JSON object; a status of 400 or above is a GithubStatusError.
json::object github_answer(const kivo::http::Request& request, std::string_view what) {
  const kivo::http::Response response = kivo::http::default_client().send(request);
  // The status is tested before the body is parsed, so a failed call is reported with its status
  // and raw body even when that body is not JSON. Statuses below 400 go on to the JSON check.
  if (response.status >= 400) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw GithubStatusError(response.status, request.url, response.body);
  }
  const json::value body = response.json();
  if (!body.is_object()) throw std::invalid_argument(std::string(what) + " is not a JSON object");
  return body.as_object();
}

// Empty pieces are kept: "repo,read:org" gives two entries, "a,,b" gives three, and an empty text
// gives a single empty entry.
std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // Without a further comma, comma is npos and the length is huge; substr clamps it to the end
    // of the text, which yields the last piece.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// The base class is built first, so setting() can already read context.config when api_key is
// initialised. The key is read just once: a later change of the setting does not reach api_key or
// the scheme made from it.
GithubApiPlugin::GithubApiPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS,
                              {.store = true, .cache = true, .config = true}),
      api_key(setting(GithubPluginSettings::API_KEY)) {
  name = "github";
  version = "0.1.0";
  description = "Github API plugin";
  icon = "//github.png";
  integration_helper = std::make_shared<kivo::common::helper::IntegrationHelper>(
      name, context.cache, context.third_party_integration_service, context.token_service,
      context.client_aware_service, kivo::common::helper::IntegrationHelper::DEFAULT_TOKEN_LENGTH,
      GITHUB_STATE_CACHE_TTL);
  // The scheme is created even from an empty key. Construction therefore succeeds without
  // GITHUB_API_KEY, and auth_scheme() raises the error when a token is first needed.
  auth_scheme_ = std::make_shared<kivo::auth::BearerTokenAuthentication>(api_key);
  // The callback asks for the scheme on every call instead of holding a copy, so a scheme set
  // later by with_authentication_scheme is picked up. It captures this, so the routes must not be
  // used after the plugin is gone.
  routes = std::make_unique<GithubApiRoutes>(context, [this] { return auth_scheme(); });
}

std::string GithubApiPlugin::setting(const kivo::common::Setting& s) const {
  return kivo::common::read_setting(context.config.get(), s);
}

// Both the authorize URL and the code exchange take the redirect URI from here, because OAuth
// requires the two values to be identical.
std::string GithubApiPlugin::_get_redirect_uri() const {
  return setting(kivo::common::KIVO_API_URL) + authorize_callback_url();
}

// ---- account linking -------------------------------------------------------------------

std::string GithubApiPlugin::initialize_authorization(const std::string& callback_url,
                                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const std::string client_id = setting(GithubPluginSettings::CLIENT_ID);
  // The secret does not appear in the URL, but it is checked here as well because the code
  // exchange that follows the user's consent has to send it. The check comes before a state is
  // created.
  kivo::common::require_settings(
      "GitHub OAuth client",
      {{GithubPluginSettings::CLIENT_ID, client_id},
       {GithubPluginSettings::CLIENT_SECRET, setting(GithubPluginSettings::CLIENT_SECRET)}});
  const std::string redirect_uri = _get_redirect_uri();
  // The "client_id" in the state is the id of the calling client, not GitHub's OAuth client id
  // held in the local client_id. success_authorize_callback reads both members back under these
  // same names, so they must change together.
  const std::string state = integration_helper->create_state_hash(
      json::object{{"client_id", client->id}, {"user_id", user_id}}, callback_url);
  std::string scope;
  // Scopes are joined by single spaces, giving "repo project read:user read:org"; GitHub's token
  // answer lists them with commas instead.
  for (const char* s : AUTH_SCOPES) scope += (scope.empty() ? "" : " ") + std::string(s);
  const kivo::http::Params query{
      {"client_id", client_id}, {"redirect_uri", redirect_uri}, {"scope", scope}, {"state", state}};
  return setting(GithubPluginSettings::WEB_URL) + "/login/oauth/authorize?" +
         kivo::http::form_body(query);
}

json::value GithubApiPlugin::initialize_custom_configuration(const json::object&,
                                                             const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

// Expects "state" as the object saved by initialize_authorization, not as the hash that travelled
// through the browser. Nothing is stored until the code exchange and the login lookup have both
// succeeded, so an exception from either leaves no record behind.
std::string GithubApiPlugin::success_authorize_callback(const json::object& params) {
  const auto* state = params.if_contains("state");
  if (state == nullptr || !state->is_object())
    throw std::invalid_argument("The callback carries no state");
  const std::string client_id = required_text(state->as_object(), "client_id", "The state");
  const std::string user_id = required_text(state->as_object(), "user_id", "The state");
  const auto* code = params.if_contains("code");
  if (code == nullptr || !code->is_string() || code->as_string().empty())
    throw std::invalid_argument("The callback carries no code");

  const json::object token = _get_github_access_token(std::string(code->as_string()));
  // GitHub answers a refused code with 200 and an "error" member, without a token.
  const std::string access_token = required_text(token, "access_token", "The GitHub token answer");
  const auto* scope = token.if_contains("scope");
  // A missing or non-text scope becomes an empty text, which split_at_commas turns into one empty
  // scope entry; it does not stop the linking.
  const std::string scopes =
      scope != nullptr && scope->is_string() ? std::string(scope->as_string()) : std::string();

  ThirdPartyIntegrationAuth record;
  record.client_id = kivo::common::helper::canonical_uuid(client_id);
  record.user_id = kivo::common::helper::canonical_uuid(user_id);
  record.connector = name;
  // The login is fetched with the new token itself, so the record is filed under the account that
  // granted access, whatever the caller believed it to be.
  record.user_identifier = _get_github_user_identifier(access_token);
  record.auth_string = access_token;
  record.auth_scopes = split_at_commas(scopes);
  context.third_party_integration_service->create_integration(record);
  return record.user_identifier;
}

json::object GithubApiPlugin::_get_github_access_token(const std::string& code) const {
  kivo::http::Request request;
  request.service = "GitHub";
  request.method = "POST";
  request.url = setting(GithubPluginSettings::WEB_URL) + "/login/oauth/access_token";
  // Without this Accept header GitHub answers the exchange form-encoded, and github_answer would
  // fail to read it as JSON.
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body =
      kivo::http::form_body({{"client_id", setting(GithubPluginSettings::CLIENT_ID)},
                             {"client_secret", setting(GithubPluginSettings::CLIENT_SECRET)},
                             {"code", code},
                             {"redirect_uri", _get_redirect_uri()}});
  request.time_out_after(DEFAULT_TIMEOUT);
  return github_answer(request, "The GitHub token answer");
}

std::string GithubApiPlugin::_get_github_user_identifier(const std::string& token) const {
  kivo::http::Request request;
  request.service = "GitHub";
  request.url = BASE_API_GITHUB_URL() + "/user";
  // This call authenticates with the user's fresh token and not with auth_scheme(), which would
  // return the login of the master key's owner.
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"Authorization", "Bearer " + token},
                     {"X-GitHub-Api-Version", CURRENT_API_VERSION}};
  request.time_out_after(DEFAULT_TIMEOUT);
  return required_text(github_answer(request, "The GitHub user answer"), "login",
                       "The GitHub user answer");
}

// ---- stored integrations ---------------------------------------------------------------

void GithubApiPlugin::remove_integration(const std::string& user_identifier,
                                         const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  auto& store = *context.third_party_integration_service;
  // The stored record is needed first, because it holds the token that has to be revoked.
  const auto record = kivo::common::helper::get_stored_integration(store, client->id, user_id, name,
                                                                   user_identifier);
  try {
    revoke_github_access_token(*context.config, record.auth_string);
  } catch (const GithubStatusError& e) {
    // A 404 means GitHub no longer knows the token, so the record can go. Any other status is
    // rethrown before the deletion below, which keeps the token available for another attempt.
    if (e.status() != STATUS_CODE_NOT_FOUND) throw;  // the record stays
  }
  kivo::common::helper::remove_stored_integration(store, client->id, user_id, name,
                                                  record.user_identifier);
}

void GithubApiPlugin::with_authentication_scheme(
    std::shared_ptr<kivo::auth::AuthenticationScheme> scheme) {
  // Requests that already obtained the former scheme keep it alive through their own shared
  // pointer; only later calls of auth_scheme() see the new one.
  std::lock_guard lock(auth_scheme_mutex_);
  auth_scheme_ = std::move(scheme);
}

std::shared_ptr<kivo::auth::AuthenticationScheme> GithubApiPlugin::auth_scheme() const {
  std::shared_ptr<kivo::auth::AuthenticationScheme> scheme;
  {
    // The lock covers just the pointer copy. The token is then read from the local copy, so a
    // concurrent replacement cannot destroy the scheme in use, and the mutex is not held while
    // get_token() runs.
    std::lock_guard lock(auth_scheme_mutex_);
    scheme = auth_scheme_;
  }
  if (!scheme || scheme->get_token().empty())
    throw kivo_core::KivoException(
        "The setting GITHUB_API_KEY is not set: master-key requests have no GitHub token", 500);
  return scheme;
}

// GITHUB_API_KEY is left out: account linking works without it, and only callers of auth_scheme()
// fail when it is empty.
std::vector<kivo::common::Setting> GithubApiPlugin::required_settings() const {
  return {GithubPluginSettings::CLIENT_ID, GithubPluginSettings::CLIENT_SECRET};
}

kivo::common::SettingList settings() {
  using S = GithubPluginSettings;
  // The array is static, so its elements remain valid after the function returns, even if the list
  // merely refers to them.
  static constexpr const kivo::common::Setting* LIST[] = {
      &S::CLIENT_ID, &S::CLIENT_SECRET, &S::API_KEY, &S::WEB_URL, &API_URL, &GRAPHQL_URL};
  return LIST;
}

}  // namespace kivo::github
