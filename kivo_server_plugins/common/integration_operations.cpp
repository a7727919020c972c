/*
 * Carries out the integration-management routes on top of a plugin's IntegrationOperations, and
 * maps OAuth failures to error codes. The functions in management call the plugin and shape its
 * answer as JSON or a redirect. Selecting, removing and reading an integration turn standard
 * exceptions into a "success": false answer, while starting an authorization and the existence
 * check let them through. The OAuth callback first resolves the state to the caller's callback
 * URL, since later failures carry that URL in their exception.
 */
#include "kivo_server_plugins/common/integration_operations.h"

#include <stdexcept>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/utils/request.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::common {

namespace json = boost::json;

// The map's transparent std::less<> lets find take the string_view without building a std::string.
KivoOAuth2ErrorEnum OAuth2ErrorMapping::operator[](std::string_view error) const {
  auto it = texts_.find(error);
  return it == texts_.end() ? KivoOAuth2ErrorEnum::INTEGRATION_ERROR : it->second;
}

// std::exception is polymorphic, so typeid on the reference yields the class actually thrown, not
// std::exception.
KivoOAuth2ErrorEnum OAuth2ErrorMapping::operator[](const std::exception& failure) const {
  return of_class(std::type_index(typeid(failure)));
}

KivoOAuth2ErrorEnum OAuth2ErrorMapping::of_class(std::type_index cls) const {
  auto it = classes_.find(cls);
  return it == classes_.end() ? KivoOAuth2ErrorEnum::INTEGRATION_ERROR : it->second;
}

// Built once on first use and kept until the program ends, so callers may hold the reference.
const OAuth2ErrorMapping& OAuth2ErrorMapping::default_mapping() {
  static const OAuth2ErrorMapping mapping(
      {{"access_denied", KivoOAuth2ErrorEnum::CANCELLED_ERROR}},
      {{std::type_index(typeid(kivo_core::UserAlreadyExistsException)),
        KivoOAuth2ErrorEnum::USER_DUPLICATE_ERROR}});
  return mapping;
}

auth::PluginAuthenticationSchemeResponse IntegrationOperations::available_auth_schemes() const {
  return auth::PluginAuthenticationSchemeResponse({auth::OAuth2AuthenticationScheme()});
}

namespace management {

namespace {

// Looks for the key at any depth of nested objects and arrays. The key alone counts, so an
// "auth_string" of null is also a secret.
bool holds_secret(const json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o)
      if (m.key() == "auth_string" || holds_secret(m.value())) return true;
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (holds_secret(e)) return true;
  }
  return false;
}

// Rebuilds the value without the key at every depth that holds_secret searches; the two must agree
// on the key and the walk, or a secret could be found yet kept. Scalars are copied as they are.
json::value without_secrets(const json::value& v) {
  if (const auto* o = v.if_object()) {
    json::object out;
    for (const auto& m : *o)
      if (m.key() != "auth_string") out.emplace(m.key(), without_secrets(m.value()));
    return out;
  }
  if (const auto* a = v.if_array()) {
    json::array out;
    for (const auto& e : *a) out.push_back(without_secrets(e));
    return out;
  }
  return v;
}

json::value soft_failure(std::string message) {
  return json::object{{"success", false}, {"error", std::move(message)}};
}

// {"success": true} when `step` returns, the failure's message when it throws.
template <class Step>
json::value success_or_failure(Step&& step) {
  // Exceptions not derived from std::exception pass through to the caller.
  try {
    step();
    return json::object{{"success", true}};
  } catch (const std::exception& e) {
    return soft_failure(e.what());
  }
}

}  // namespace

// An auth type other than the two handled throws rather than giving a soft failure, as do errors
// from the plugin itself.
json::value initialize_authorization(IntegrationOperations& ops,
                                     const AuthorizationRequest& request,
                                     const ExposedDefaultHeaders& headers) {
  const std::string type = request.auth_type();
  if (type == "oauth2")
    return json::object{{"url", ops.authorization_url(request.as_oauth2()->callback_url, headers)}};
  if (type == "custom") {
    json::value result =
        ops.initialize_custom_configuration(request.as_custom()->configuration, headers);
    // Success can be a constant here because a failing configuration step leaves by exception
    // before this line.
    return json::object{{"result", std::move(result)}, {"success", true}};
  }
  throw std::invalid_argument("Unsupported integration configuration type: " + type);
}

json::value select_integration(IntegrationOperations& ops, const std::string& user_identifier,
                               const ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { ops.select_integration(user_identifier, headers); });
}

json::value remove_integration(IntegrationOperations& ops, const std::string& user_identifier,
                               const ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { ops.remove_integration(user_identifier, headers); });
}

json::value user_has_integration(IntegrationOperations& ops, const ExposedDefaultHeaders& headers) {
  return json::object{{"has_integration", ops.user_has_integration(headers)}};
}

json::value get_integration(IntegrationOperations& ops, kivo_core::ClientAwareService* clients,
                            const std::string& user_identifier,
                            const ExposedDefaultHeaders& headers,
                            const std::function<std::string(const std::exception&)>& soft_error) {
  json::value result;
  try {
    result = ops.get_integration(user_identifier, headers);
  } catch (const std::exception& e) {
    return soft_failure(soft_error(e));
  }
  // Without a secret the client lookup is skipped, so its failure cannot spoil an answer that
  // needs no permission.
  if (!holds_secret(result)) return result;
  // Starts as refusal: a null `clients`, an unknown client or one lacking the permission all leave
  // it false and get the stripped copy.
  bool allowed = false;
  try {
    if (clients) {
      auto client = clients->get_client_by_api_key(headers.x_api_key);
      allowed = client && client->can_get_integrations;
    }
  } catch (const std::exception& e) {
    // A lookup that throws hides the whole integration behind a soft failure, not just its
    // secrets.
    return soft_failure(soft_error(e));
  }
  return allowed ? result : without_secrets(result);
}

kivo::handler::HandlerResult auth_schema(const IntegrationOperations& ops) {
  return kivo::handler::HandlerResult::verbatim_keys(
      ops.available_auth_schemes().serialize_model());
}

std::shared_ptr<kivo::handler::RedirectResponse> success_authorize_callback(
    IntegrationOperations& ops, const kivo::web::Request& request) {
  const auto state = request.query_param("state");
  if (!state || state->empty()) throw InvalidOAuth2StateException();
  if (!ops.integration_helper) throw std::logic_error("the plugin has no integration helper");
  // Stands outside the try below: until this returns there is no callback URL to attach to a
  // failure, so its exceptions travel on unchanged.
  auto [state_data, callback_url] = ops.integration_helper->get_state_data(*state);
  const auto& mapping = ops.oauth2_error_mapping();
  // A provider error ends the flow before the plugin is called. "access_denied" becomes
  // CANCELLED_ERROR in the default mapping; a text not listed becomes INTEGRATION_ERROR.
  if (const auto error = request.query_param("error"); error && !error->empty())
    throw OAuth2CallbackException(mapping[*error], callback_url);
  try {
    json::object params;
    for (const auto& [name, value] : request.query()) params[name] = value;  // the last value wins
    // Must follow the loop, which has just copied the raw "state" from the query; this replaces it
    // with the resolved state data the plugin expects.
    params["state"] = std::move(state_data);
    const std::string user_identifier = ops.success_authorize_callback(params);
    std::string target = callback_url;
    // With an empty identifier the user returns to the callback URL without the extra parameter.
    if (!user_identifier.empty())
      target = kivo::utils::append_query_param(target, "user_identifier", user_identifier);
    return std::make_shared<kivo::handler::RedirectResponse>(target, 307);
  } catch (const std::exception& e) {
    // Nesting keeps the original exception reachable, while the outer one carries the code for its
    // exact class and the URL to return to.
    std::throw_with_nested(OAuth2CallbackException(mapping[e], callback_url));
  }
}

}  // namespace management
}  // namespace kivo::common
