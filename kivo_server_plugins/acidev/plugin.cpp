/*
 * Joins integration records on the host to linked accounts on the ACI.dev platform and runs
 * platform functions as tools for them. The two sides share a derived key, the record's user
 * identifier plus the start of the user id, which is rebuilt whenever the account is needed.
 * authorization_url either links at once or returns a URL; in the second case
 * success_authorize_callback stores the record afterwards. A tool call finds the caller's record,
 * checks that its platform account still exists and executes under the derived key.
 */
#include "kivo_server_plugins/acidev/plugin.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/common/plugin.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::acidev {

namespace json = boost::json;
using kivo::common::IntegrationDoesNotExistException;
using kivo::common::IntegrationExistsException;
using kivo_core::ThirdPartyIntegrationAuth;
using kivo_core::UnauthorizedException;

namespace {

constexpr const char* NO_APP_INTEGRATION = "This plugin does not support app integration yet.";
constexpr const char* USER_NOT_FOUND = "User not found in ACI.dev";
constexpr const char* EXECUTION_FAILED = "Failed to execute tool, error: ";
constexpr std::size_t SUFFIX_LENGTH = 4;
// A UUID in its usual text form has its first dash at index 8, so this prefix contains none.
// _get_user_identifier depends on that.
constexpr std::size_t USER_ID_PREFIX = 8;
// How an absent account identifier reads in a not-found message.
constexpr const char* NO_ACCOUNT = "None";

// The text form of a JSON value: text as is, null as "None", the rest as JSON.
std::string text_of(const json::value& v) {
  // Serializing text would wrap it in quotes, which would spoil ids and messages.
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "None";
  return json::serialize(v);
}

// Null and non-text values are refused just like a missing key; `what` names the object in the
// error message.
std::string required_text(const json::object& object, std::string_view key, std::string_view what) {
  const json::value* v = object.if_contains(key);
  if (!v || !v->is_string())
    throw std::invalid_argument(std::string(what) + " has no text \"" + std::string(key) + "\"");
  return std::string(v->get_string());
}

// An empty name counts as no app, the same as an absent one.
bool has_app(const std::optional<std::string>& app_name) { return app_name && !app_name->empty(); }

// Scope texts: "a b" → ["a", "b"]; empty pieces are dropped.
std::vector<std::string> split_scope(std::string_view scope) {
  // Two spaces in a row give an empty piece: "a  b" yields "a", then finds a space at position 0
  // and skips it, then yields "b".
  std::vector<std::string> out;
  while (!scope.empty()) {
    const std::size_t space = scope.find(' ');
    if (space != 0) out.emplace_back(scope.substr(0, space));
    // The last piece must end the loop here: npos + 1 wraps to 0, so remove_prefix would remove
    // nothing and the loop would never finish.
    if (space == std::string_view::npos) break;
    scope.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

AcidevServerPlugin::AcidevServerPlugin(const kivo_core::ServiceBundle& services)
    : AcidevServerPlugin(services,
                         AcidevApp{NAME, std::nullopt, std::string(DESCRIPTION), std::nullopt}) {}

// header_helper is built from two members rather than from the bundle, so both must be declared
// before it in the class.
AcidevServerPlugin::AcidevServerPlugin(const kivo_core::ServiceBundle& services, AcidevApp app)
    : RemoteServerPlugin(services),
      app_name(std::move(app.app_name)),
      config(services.find<kivo_core::ConfigService>()),
      cache(services.get<kivo_core::CacheService>()),
      client_aware_service(services.get<kivo_core::ClientAwareService>()),
      verify_token_service(services.get<kivo_core::VerifyTokenService>()),
      third_party_integration_service(services.get<kivo_core::ThirdPartyIntegrationService>()),
      get_user_service(services.get<kivo_core::GetUserService>()),
      header_helper(client_aware_service, verify_token_service) {
  name = std::move(app.name);
  version = VERSION;
  description = app.description.value_or("");
  icon = app.icon.value_or("");
  // Created in the body because it takes the plugin's name, which is only set a few lines above.
  integration_helper = std::make_shared<kivo::common::helper::IntegrationHelper>(
      name, cache, third_party_integration_service, verify_token_service, client_aware_service);
  std::string api_key = kivo::common::read_setting(config.get(), API_KEY);
  if (api_key.empty()) api_key = DEFAULT_API_KEY;
  base_url = kivo::common::read_setting(config.get(), BASE_URL);
  if (base_url.empty()) base_url = DEFAULT_ACIDEV_URL;
  aci = std::make_unique<ACI>(std::move(api_key), base_url);
}

// The background load uses aci.
AcidevServerPlugin::~AcidevServerPlugin() { wait_for_background_load(); }

// ---- linked-account identity ----------------------------------------------------------

std::string AcidevServerPlugin::_get_redirect_uri() const {
  // authorization_url appends the state to this address as a query. For a plugin named github the
  // path is /connectors/github/success-authorize-callback.
  return kivo::common::read_setting(config.get(), kivo::common::KIVO_API_URL) + "/connectors/" +
         name + "/success-authorize-callback";
}

// Asks the platform for the accounts owned by this key and takes the first one. Nothing is
// returned when there is no account or its id is absent or null; a platform failure is thrown
// instead, so callers can tell "not linked" from "could not ask". Without an app the search covers
// the owner's accounts of every app.
std::optional<std::string> AcidevServerPlugin::_get_acidev_linked_account_id(
    const std::string& user_linked_id) const {
  const auto accounts = aci->linked_accounts.list(
      user_linked_id, has_app(app_name) ? app_name : std::optional<std::string>());
  if (accounts.empty()) return std::nullopt;
  const json::value* id = accounts.front().if_contains("id");
  if (!id || id->is_null()) return std::nullopt;
  // A numeric id is accepted too: 42 becomes "42".
  return text_of(*id);
}

// Has three outcomes: a missing linked account throws UnauthorizedException, an account with
// absent, null or empty credentials gives nothing, and other credentials give a text holding the
// access token. The token in that text is empty when the credentials are not an object or have no
// access_token.
std::optional<std::string> AcidevServerPlugin::_get_3rd_party_auth_token(
    const std::string& user_linked_id) const {
  const auto linked_account_id = _get_acidev_linked_account_id(user_linked_id);
  if (!linked_account_id || linked_account_id->empty()) throw UnauthorizedException(USER_NOT_FOUND);
  const json::object account = aci->linked_accounts.get(*linked_account_id);
  const json::value* credentials = account.if_contains("security_credentials");
  if (!credentials || credentials->is_null()) return std::nullopt;
  const json::object* fields = credentials->if_object();
  if (fields && fields->empty()) return std::nullopt;
  std::string token;
  if (fields) {
    // A null access token reads as the empty text.
    if (const json::value* access = fields->if_contains("access_token");
        access && !access->is_null())
      token = text_of(*access);
  }
  return "{'access_token': '" + token + "'}";
}

// Links on the platform first and stores the host record second, so a refused link leaves no
// record behind. Callers check beforehand that the plugin has an app.
void AcidevServerPlugin::_link_no_auth_app(const std::string& user_linked_id,
                                           const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  aci->linked_accounts.link(app_name.value_or(""), user_linked_id, "no_auth");
  // The record keeps the identifier without the user id part; _construct_user_linked_id adds that
  // part again on each lookup.
  const std::string user_identifier = _get_user_identifier(user_linked_id);
  try {
    ThirdPartyIntegrationAuth record;
    record.client_id = client->id;
    record.user_id = user_id;
    record.connector = name;
    record.user_identifier = user_identifier;
    third_party_integration_service->create_integration(record);
  } catch (const kivo_core::UserAlreadyExistsException&) {
    // The original exception stays nested inside the new one, so its cause is not lost.
    std::throw_with_nested(IntegrationExistsException(name, user_identifier));
  }
}

// Identifier "ann-QZTB" and a user id starting "1234abcd-" give "ann-QZTB-1234abcd".
// _get_user_identifier undoes this, so the two must change together, and a new format would no
// longer match accounts already linked under the old one.
std::string AcidevServerPlugin::_construct_user_linked_id(const std::string& user_identifier,
                                                          const std::string& user_id) {
  return user_identifier + "-" + user_id.substr(0, USER_ID_PREFIX);
}

std::string AcidevServerPlugin::_get_user_identifier(const std::string& user_linked_id) {
  // Searching from the end matters because the identifier has dashes of its own:
  // "ann-QZTB-1234abcd" must give "ann-QZTB", not "ann". Text without a dash is returned whole.
  const std::size_t dash = user_linked_id.rfind('-');
  return dash == std::string::npos ? user_linked_id : user_linked_id.substr(0, dash);
}

// Resolves the caller's record, either the one named in the x_kivo_integration header or the
// default, to the key of a live platform account. It can change data: a record whose account is
// gone is deleted before the exception is thrown. A failed platform request throws from the
// account lookup and so leaves the record in place.
std::string AcidevServerPlugin::_get_user_linked_id(const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = third_party_integration_service->get_specific_or_default_integration(
      client->id, user_id, name, headers.x_kivo_integration);
  if (!record) throw IntegrationDoesNotExistException(name, NO_ACCOUNT);
  const std::string user_linked_id = _construct_user_linked_id(record->user_identifier, user_id);
  const auto linked_account_id = _get_acidev_linked_account_id(user_linked_id);
  if (linked_account_id && !linked_account_id->empty()) return user_linked_id;
  // The record outlived its linked account on the platform.
  third_party_integration_service->delete_integration(client->id, user_id, name,
                                                      record->user_identifier);
  throw IntegrationDoesNotExistException(name, record->user_identifier);
}

// Builds the key for a new link from the user's identifier, a random suffix and the user id
// prefix. The suffix lets one user link several accounts of the same app. Nothing is reserved
// here: the identifier is only taken once a record with it is stored. Failures of any standard
// exception type come out as UnauthorizedException with the cause nested.
std::string AcidevServerPlugin::_generate_user_linked_id(const ExposedDefaultHeaders& headers) {
  try {
    const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
    const std::string& api_key = headers.x_api_key;
    const auto user = get_user_service->get_user(api_key, user_id);
    if (!user) throw std::runtime_error("the caller's user was not found");
    std::string suffix = suffix_source();
    const auto records =
        third_party_integration_service->get_integrations(client->id, user_id, name);
    if (!records.empty()) {
      std::set<std::string> taken;
      // Records hold identifier and suffix without the user id prefix, so the loop compares texts
      // such as "ann-QZTB".
      for (const auto& r : records) taken.insert(r.user_identifier);
      // Starts at 1 because one suffix has already been drawn; the limit therefore counts that
      // first draw too.
      int draws = 1;
      while (taken.count(user->identifier + "-" + suffix)) {
        if (draws >= MAX_SUFFIX_DRAWS)
          throw std::runtime_error("no unused suffix after " + std::to_string(draws) + " draws");
        suffix = suffix_source();
        ++draws;
      }
    }
    return user->identifier + "-" + suffix + "-" + user_id.substr(0, USER_ID_PREFIX);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        UnauthorizedException(std::string("Error generating user linked id: ") + e.what()));
  }
}

std::string AcidevServerPlugin::generate_random_suffix() {
  constexpr unsigned LETTERS = 26;
  // 256 % 26 is 22, so the limit is 234, or 9 times 26. Bytes 234 to 255 are thrown away, leaving
  // exactly nine byte values for each letter; without this, A to V would come up more often than W
  // to Z.
  constexpr unsigned UNBIASED_LIMIT = 256 - 256 % LETTERS;  // rejection keeps draws uniform
  std::string suffix;
  while (suffix.size() < SUFFIX_LENGTH) {
    // Eight bytes for four letters usually suffice even with some rejected; if not, the outer loop
    // draws another block and keeps the letters found so far.
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      throw std::runtime_error("the secure random source failed");
    for (unsigned char b : bytes) {
      if (b >= UNBIASED_LIMIT || suffix.size() == SUFFIX_LENGTH) continue;
      // Byte 27 gives 27 % 26 = 1, hence 'B'. Only capital letters are produced, so the suffix
      // never adds a dash to the identifier.
      suffix.push_back(static_cast<char>('A' + b % LETTERS));
    }
  }
  return suffix;
}

// ---- tools ------------------------------------------------------------------------------

json::object AcidevServerPlugin::_fetch_tools() {
  std::optional<std::vector<std::string>> app_names;
  // Without an app the list stays unset, which asks for the functions of all apps.
  if (has_app(app_name)) app_names = std::vector<std::string>{*app_name};
  return tool_map(aci->functions.search(app_names, FunctionDefinitionFormat::ANTHROPIC));
}

// Runs the tool under the caller's linked account. Every call first looks up the record and asks
// the platform for the account, so an account removed there is noticed before execution. A failure
// reported in the answer becomes a 502 with the platform's text, while request errors pass through
// unchanged.
json::value AcidevServerPlugin::execute_tool(const std::string& tool_name,
                                             const json::object& arguments,
                                             const std::optional<ExposedDefaultHeaders>& headers) {
  if (!headers) throw UnauthorizedException();
  const std::string user_linked_id = _get_user_linked_id(*headers);
  FunctionExecutionResult result = aci->functions.execute(tool_name, arguments, user_linked_id);
  // The explicit move is needed: a member of a local variable is not moved automatically on
  // return, so the whole result would be copied.
  if (result.success) return std::move(result.data);
  throw kivo_core::KivoException(EXECUTION_FAILED + text_of(result.error), 502);
}

// ---- integrations -------------------------------------------------------------------------

bool AcidevServerPlugin::app_has_scheme(const json::object& details,
                                        std::string_view scheme) const {
  const json::value* schemes = details.if_contains("security_schemes");
  if (!schemes) return false;
  // The schemes may come as a list of names, ["oauth2"], or as an object keyed by name, {"oauth2":
  // {}}. Both count as having oauth2; a missing field or any other shape counts as having no
  // scheme.
  if (const json::array* list = schemes->if_array()) {
    return std::any_of(list->begin(), list->end(), [&](const json::value& v) {
      return v.is_string() && v.get_string() == scheme;
    });
  }
  if (const json::object* map = schemes->if_object()) return map->contains(scheme);
  return false;
}

// Starts a link for the caller and returns either the platform's authorization URL or, for an app
// without authentication, a success object with the link already made. When an app offers both
// schemes, oauth2 wins because it is tested first.
json::value AcidevServerPlugin::authorization_url(const std::string& callback_url,
                                                  const ExposedDefaultHeaders& headers) {
  try {
    // This exception and the one at the end of the block are caught below as well, so they are
    // logged like any other failure.
    if (!has_app(app_name)) throw UnauthorizedException(NO_APP_INTEGRATION);
    const std::string user_linked_id = _generate_user_linked_id(headers);
    const json::object details = aci->apps.get(*app_name);
    if (app_has_scheme(details, "oauth2")) {
      const auto [client, user_id] =
          header_helper.get_client_and_user_id_from_http_headers(headers);
      // The state carries what success_authorize_callback needs to rebuild the key, since that
      // method gets no caller headers. The identifier goes in without the user id part because the
      // callback adds it again.
      const std::string state = integration_helper->create_state_hash(
          json::object{{"client_id", client->id},
                       {"user_id", user_id},
                       {"user_identifier", _get_user_identifier(user_linked_id)}},
          callback_url);
      // form_body encodes the state so that it survives as a query value inside the redirect
      // address.
      const std::string redirect =
          _get_redirect_uri() + "?" + kivo::http::form_body({{"state", state}});
      return aci->linked_accounts.link(*app_name, user_linked_id, "oauth2", redirect);
    }
    if (app_has_scheme(details, "no_auth")) {
      _link_no_auth_app(user_linked_id, headers);
      return json::object{{"success", true}, {"message", "App linked successfully"}};
    }
    throw UnauthorizedException(NO_APP_INTEGRATION);
  } catch (const std::exception& e) {
    // The caller gets one text; the cause is kept for the operator.
    spdlog::warn("ACI.dev integration of {} failed: {}", name, e.what());
    throw UnauthorizedException(NO_APP_INTEGRATION);
  }
}

std::string AcidevServerPlugin::initialize_authorization(const std::string& callback_url,
                                                         const ExposedDefaultHeaders& headers) {
  const json::value answer = authorization_url(callback_url, headers);
  // A URL is returned bare, since serializing it would add quotes; the success object is returned
  // as JSON text.
  return answer.is_string() ? std::string(answer.get_string()) : json::serialize(answer);
}

json::value AcidevServerPlugin::initialize_custom_configuration(const json::object&,
                                                                const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

// The choice is stored under the caller's client, user and this plugin's name, so it does not
// affect other users or plugins.
void AcidevServerPlugin::select_integration(const std::string& user_identifier,
                                            const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::select_stored_integration(*third_party_integration_service, client->id,
                                                  user_id, name, user_identifier);
}

void AcidevServerPlugin::remove_integration(const std::string& user_identifier,
                                            const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  // Looked up outside the try block, so a failed lookup reaches the caller and nothing is deleted
  // on either side.
  const ThirdPartyIntegrationAuth integration =
      integration_helper->get_integration_by_name(user_identifier, client->id, user_id);
  try {
    const std::string user_linked_id =
        _construct_user_linked_id(integration.user_identifier, user_id);
    const auto linked_account_id = _get_acidev_linked_account_id(user_linked_id);
    // An account already gone from the platform is no error; only the host record is left to
    // remove.
    if (linked_account_id && !linked_account_id->empty())
      aci->linked_accounts.delete_(*linked_account_id);
  } catch (const std::exception& e) {
    // The host record goes all the same; the platform's account stays behind.
    std::cout << "Error deleting linked account " << e.what() << std::endl;
    spdlog::warn("Error deleting linked account {}", e.what());
  }
  third_party_integration_service->delete_integration(client->id, user_id, name,
                                                      integration.user_identifier);
}

// The lookup is limited to the client and user from the headers, so an identifier alone does not
// reach another user's record.
json::value AcidevServerPlugin::get_integration(const std::string& user_identifier,
                                                const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return kivo::common::helper::integration_record_json(
      integration_helper->get_integration_by_name(user_identifier, client->id, user_id));
}

// Finishes an oauth2 link: reads the state made by authorization_url, rebuilds the key, fetches
// the credentials and stores the record. Here the state must already be an object, not the text
// sent in the redirect. Returns the user identifier of the new integration.
std::string AcidevServerPlugin::success_authorize_callback(const json::object& params) {
  const json::value* state = params.if_contains("state");
  if (!state || !state->is_object()) throw std::invalid_argument("The callback carries no state");
  const json::object& data = state->get_object();
  const std::string client_id = required_text(data, "client_id", "The state");
  const std::string user_id = required_text(data, "user_id", "The state");
  const std::string user_identifier = required_text(data, "user_identifier", "The state");

  ThirdPartyIntegrationAuth record;
  record.client_id = kivo::common::helper::canonical_uuid(client_id);
  record.user_id = kivo::common::helper::canonical_uuid(user_id);
  // Uses the converted user id, the same value stored in the record, so later lookups that build
  // the key from the user id arrive at the same prefix.
  const std::string user_linked_id = _construct_user_linked_id(user_identifier, record.user_id);
  // Must run before the record is created: if the platform has no linked account for the key, this
  // throws and no integration is stored. An account without credentials is stored with an empty
  // text.
  record.auth_string = _get_3rd_party_auth_token(user_linked_id).value_or("");
  record.connector = name;
  record.user_identifier = user_identifier;
  if (const json::value* scope = params.if_contains("scope"); scope && scope->is_string())
    record.auth_scopes = split_scope(scope->get_string());
  third_party_integration_service->create_integration(record);
  return user_identifier;
}

// More than a check: it can delete a stale record through _get_user_linked_id, and for an app
// without authentication it creates the link and then answers true. Failures derived from
// std::exception answer false, so false can also mean that the platform could not be reached.
bool AcidevServerPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  try {
    _get_user_linked_id(headers);
    return true;
  } catch (const IntegrationDoesNotExistException&) {
    // Needs its own try block, because an exception thrown inside one handler is not caught by the
    // handler that follows it.
    try {
      if (!has_app(app_name)) return false;
      // The app's schemes are read only after the record was found missing, so callers with a
      // working integration do not pay for this request.
      const json::object details = aci->apps.get(*app_name);
      if (!app_has_scheme(details, "no_auth")) return false;
      // Apps without authentication are linked the first time the caller asks.
      _link_no_auth_app(_generate_user_linked_id(headers), headers);
      return true;
    } catch (const std::exception& e) {
      spdlog::info("ACI.dev direct link of {} failed: {}", name, e.what());
      return false;
    }
  } catch (const std::exception& e) {
    spdlog::info("ACI.dev integration check of {} failed: {}", name, e.what());
    return false;
  }
}

kivo::common::SettingList settings() {
  // Static, so the array still exists after the function returns and the list may refer to it.
  // These are the two settings the constructor reads for the client.
  static constexpr const kivo::common::Setting* LIST[] = {&AcidevServerPlugin::API_KEY,
                                                          &AcidevServerPlugin::BASE_URL};
  return LIST;
}

}  // namespace kivo::acidev
