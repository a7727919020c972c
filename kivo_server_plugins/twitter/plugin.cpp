/*
 * Links a user's Twitter account through the OAuth 2.0 code flow with PKCE and keeps the tokens in
 * an integration record. initialize_authorization caches a fresh code verifier under the state's
 * code and returns the address of the consent page. success_authorize_callback fetches that
 * verifier, exchanges the code for tokens, asks for the account's username and then writes the
 * record. The state and the cached verifier join the two steps, so the callback fails when no
 * verifier is held. remove_integration revokes the stored tokens before it deletes the record.
 */
#include "kivo_server_plugins/twitter/plugin.h"

#include <exception>
#include <stdexcept>

#include <openssl/sha.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/answer.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/twitter/exception/exception.h"
#include "platform/codec/codec.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"

namespace kivo::twitter {

namespace json = boost::json;
using kivo::common::IntegrationDoesNotExistException;
using kivo_core::ThirdPartyIntegrationAuth;

namespace {

const std::shared_ptr<spdlog::logger>& plugin_logger() {
  // Created at the first call, not at load time; initialization of a local static is thread-safe.
  static const auto instance = kivo::log::named("kivo_server_plugins.twitter.plugin");
  return instance;
}

// An empty text passes; a missing or non-text member throws. The message names the member but not
// its value, which may be a token.
std::string text_value(const json::object& object, std::string_view key, std::string_view what) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string())
    throw std::invalid_argument(std::string(what) + " has no \"" + std::string(key) + "\"");
  return std::string(v->get_string());
}

// OAuth takes the scopes as one text with single spaces between them.
std::string joined_scopes() {
  std::string out;
  for (const auto& scope : TwitterApiPlugin::auth_scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

}  // namespace

// The base class is built first, so `context` can be read for plugin_settings, which keeps a bare
// pointer to the config service. The cache holds the code verifiers between the two linking steps.
TwitterApiPlugin::TwitterApiPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS,
                              {.cache = true, .config = true}),
      plugin_settings{context.config.get()} {
  name = "twitter";
  version = "0.1.0";
  description = "Twitter API plugin";
  icon = "//x.png";
  keep_oauth_state();
  // The lambda reads auth_scheme when called, so a later change to it is seen. It captures `this`,
  // so the routes must not be used after the plugin is gone.
  routes =
      std::make_unique<TwitterApiRoutes>(context, plugin_settings, [this] { return auth_scheme; });
}

// Used for both the consent page and the token exchange, as OAuth requires the same redirect URI
// in both. Changing the base URL setting between the two steps makes a linking under way fail.
std::string TwitterApiPlugin::_get_redirect_uri() const {
  return plugin_settings.kivo_api_url() + authorize_callback_url();
}

// The length counts random bytes, not characters: base64url makes 4 characters from 3 bytes, and
// PKCE wants a verifier of 43 to 128 characters.
std::string TwitterApiPlugin::_create_code_verifier() {
  return kivo::codec::base64url_encode(kivo::codec::random_bytes(DEFAULT_CODE_VERIFIER_LENGTH));
}

// The hash covers the verifier's text as it is later sent, not the random bytes behind it, and the
// 32 raw digest bytes are encoded, not their hex form. Anything else would not match what the
// token endpoint computes.
std::string TwitterApiPlugin::_create_code_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return kivo::codec::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- account linking -------------------------------------------------------------------

std::string TwitterApiPlugin::initialize_authorization(const std::string& callback_url,
                                                       const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const std::string client_id = plugin_settings.client_id();
  // Checked before a state or cache entry is made, so an unconfigured plugin leaves nothing
  // behind.
  kivo::common::require_settings(
      "Twitter OAuth client",
      {{TWITTER_CLIENT_ID, client_id}, {TWITTER_CLIENT_SECRET, plugin_settings.client_secret()}});
  const std::string redirect_uri = _get_redirect_uri();
  const std::string code_verifier = _create_code_verifier();
  const std::string code_challenge = _create_code_challenge(code_verifier);
  const std::string state = integration_helper->create_state_hash(
      json::object{{"client_id", client->id}, {"user_id", user_id}}, callback_url);
  // The helper puts the state code into the state it builds, so the state is decoded again to
  // learn it. The callback finds the same code in its state and can form the same cache key.
  const std::string state_code =
      text_value(integration_helper->_decode_state(state), "state_code", "The state");
  context.cache->set(std::string(CODE_VERIFIER_KEY_PREFIX) + state_code, code_verifier,
                     CODE_VERIFIER_TTL);

  // The challenge travels through the browser, while the verifier stays in the cache until the
  // exchange.
  const kivo::http::Params query{{"response_type", "code"},
                                 {"client_id", client_id},
                                 {"redirect_uri", redirect_uri},
                                 {"scope", joined_scopes()},
                                 {"state", state},
                                 {"code_challenge", code_challenge},
                                 {"code_challenge_method", "S256"}};
  return plugin_settings.web_url() + AUTHORIZE_PATH + "?" + kivo::http::form_body(query);
}

json::value TwitterApiPlugin::initialize_custom_configuration(const json::object&,
                                                              const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

// Expects "state" already decoded to an object and "code" as text. The record is written last, so
// a failure at any earlier step stores nothing.
std::string TwitterApiPlugin::success_authorize_callback(const json::object& params) {
  const auto* state = params.if_contains("state");
  if (state == nullptr || !state->is_object())
    throw std::invalid_argument("The callback carries no state");
  const auto& state_data = state->get_object();
  // The ids come from the state made at the start of the linking, so the record goes to the user
  // who began it.
  const std::string client_id =
      kivo::common::helper::canonical_uuid(text_value(state_data, "client_id", "The state"));
  const std::string user_id =
      kivo::common::helper::canonical_uuid(text_value(state_data, "user_id", "The state"));
  // The key must be built just as in initialize_authorization: the prefix, then the state code.
  // Without the verifier the exchange cannot succeed, so a missing one ends the linking here.
  const auto code_verifier = context.cache->take(std::string(CODE_VERIFIER_KEY_PREFIX) +
                                                 text_value(state_data, "state_code", "The state"));
  if (!code_verifier) throw std::invalid_argument("No code verifier is held for this state");
  const std::string code = text_value(params, "code", "The callback");

  // Local time, because has_expired later compares the stored expiry in local wall time.
  const StoredTokens tokens = token_record(_get_token(code, *code_verifier), local_now());
  // token_record leaves this empty instead of failing, so the check falls to the caller.
  if (tokens.access_token.empty())
    throw std::invalid_argument("The Twitter token answer has no \"access_token\"");

  std::string username;
  try {
    username = _get_twitter_user_identifier(tokens.access_token);
  } catch (const std::exception&) {
    // Nobody would know the new tokens: take them back before failing.
    try {
      const json::value data = json::parse(tokens.auth_string);
      // The refresh token is not among the fields of StoredTokens, so it is read back from
      // auth_string; it may be absent.
      const auto* refresh = data.as_object().if_contains("refresh_token");
      _revoke_access_token(tokens.access_token, refresh != nullptr && refresh->is_string()
                                                    ? std::string(refresh->get_string())
                                                    : std::string());
    } catch (const std::exception& e) {
      // Logged and not thrown, so that the caller learns why the linking failed and not why the
      // cleanup did.
      plugin_logger()->warn("Could not revoke the tokens of a failed Twitter linking: {}",
                            e.what());
    }
    // The inner handler has ended, so this rethrows the error of the username lookup.
    throw;
  }

  ThirdPartyIntegrationAuth record;
  record.client_id = client_id;
  record.user_id = user_id;
  // remove_integration looks the record up under this same name.
  record.connector = name;
  record.user_identifier = username;
  record.auth_string = tokens.auth_string;
  record.auth_scopes = tokens.auth_scopes;
  context.third_party_integration_service->create_integration(record);
  return username;
}

json::object TwitterApiPlugin::_get_token(const std::string& code,
                                          const std::string& code_verifier) const {
  const auto answer = post_client_form(plugin_settings, TOKEN_PATH,
                                       {{"code", code},
                                        {"grant_type", "authorization_code"},
                                        {"code_verifier", code_verifier},
                                        {"redirect_uri", _get_redirect_uri()}});
  // Success means exactly 200 here. For any other status the answer's body goes into the
  // exception's text.
  if (answer.status != 200)
    throw kivo_core::UnauthorizedException("Failed to exchange code for token: " + answer.body);
  json::value parsed = kivo::common::answer::parse("Twitter", answer.body);
  // Must come before get_object, which does not check the kind of the value itself.
  kivo::common::answer::object_of("Twitter", parsed, "The token answer");
  return std::move(parsed.get_object());
}

std::string TwitterApiPlugin::_get_twitter_user_identifier(const std::string& access_token) const {
  const TwitterClient client(access_token, plugin_settings.api_url());
  // The list goes out as user.fields=id,name,username; of the answer, the username alone is used.
  const json::object me = client.get_client().get_me(
      json::object{{"user_fields", json::array{"id", "name", "username"}}});
  const auto* data = me.if_contains("data");
  if (data == nullptr || !data->is_object())
    kivo::common::answer::refuse("Twitter", "the account answer has no \"data\"");
  return text_value(data->get_object(), "username", "The Twitter account answer");
}

// ---- stored integrations ---------------------------------------------------------------

void TwitterApiPlugin::remove_integration(const std::string& user_identifier,
                                          const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  auto& store = *context.third_party_integration_service;
  // The record is searched under the client and user from the headers, so a caller reaches no one
  // else's integration by naming its identifier.
  const auto record = store.get_integration(client->id, user_id, name, user_identifier);
  if (!record) throw IntegrationDoesNotExistException(name, user_identifier);
  try {
    const json::value parsed = json::parse(record->auth_string);
    if (!parsed.is_object())
      throw std::invalid_argument("The stored Twitter tokens are not a JSON object");
    // Both tokens are read before the call, so stored data lacking either one throws with nothing
    // revoked and the record still in place.
    _revoke_access_token(text_value(parsed.get_object(), "access_token", "The stored token data"),
                         text_value(parsed.get_object(), "refresh_token", "The stored token data"));
    // Deleting comes after revoking: if Twitter cannot be reached, the exception leaves the
    // record, and with it the tokens, for another attempt. A record that vanished since the lookup
    // is reported as not existing by the handler below.
    store.delete_integration(client->id, user_id, name, record->user_identifier);
  } catch (const kivo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(name, user_identifier));
  }
}

// Sends one request per token, access token first. A transport failure on the first leaves the
// second unsent.
void TwitterApiPlugin::_revoke_access_token(const std::string& access_token,
                                            const std::string& refresh_token) const {
  for (const auto& [token, hint] :
       {std::pair{access_token, "access_token"}, std::pair{refresh_token, "refresh_token"}}) {
    const auto answer = post_client_form(plugin_settings, REVOKE_TOKEN_PATH,
                                         {{"token", token}, {"token_type_hint", hint}});
    // A refusal is logged and passed over, so remove_integration still deletes the record of
    // tokens Twitter no longer accepts.
    if (answer.status != 200)
      plugin_logger()->info("Twitter answered status {} to the revocation of a {}", answer.status,
                            hint);
  }
}

// These two have no default value; the URL settings do, so they need not be set.
std::vector<kivo::common::Setting> TwitterApiPlugin::required_settings() const {
  return {TWITTER_CLIENT_ID, TWITTER_CLIENT_SECRET};
}

kivo::common::SettingList settings() {
  // Static storage keeps the array alive after the return, for a list that refers to it. The base
  // URL of the redirect is a shared setting declared elsewhere, so it is not listed.
  static constexpr const kivo::common::Setting* LIST[] = {
      &TWITTER_CLIENT_ID, &TWITTER_CLIENT_SECRET, &TWITTER_API_URL, &TWITTER_WEB_URL};
  return LIST;
}

}  // namespace kivo::twitter
