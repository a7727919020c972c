/*
 * Registers the management routes of an integration plugin and hands each request to the shared
 * functions in management, which get the plugin itself as the set of operations to run. A concrete
 * plugin either supplies those operations on the first class or derives from the second, which
 * answers them from records in the host store. The store-backed operations first resolve the
 * client and user from the request headers, then pass both ids on with the plugin's name as the
 * connector. The constructor must have registered the routes before the request body of the
 * initialization route can be given a plugin-specific record.
 */
#include "kivo_server_plugins/common/plugin.h"

#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/common/management_answers.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::common {

namespace json = boost::json;

namespace {

// Takes the needs by value, so the caller's own set is unchanged and its other needs are kept. It
// runs in the initializer list, because the base constructor builds the context and a store asked
// for later would come too late.
ContextNeeds with_store(ContextNeeds needs) {
  needs.store = true;
  return needs;
}

}  // namespace

ThirdPartyIntegrationPlugin::ThirdPartyIntegrationPlugin(const kivo_core::ServiceBundle& services,
                                                         ContextNeeds needs)
    : kivo_core::Plugin(services), context(services, needs) {
  // Must come before own_routes, which dereferences router.
  router = context.router;
  using Self = ThirdPartyIntegrationPlugin;
  auto routes = kivo::handler::own_routes(*router, this);
  // custom_configuration_record finds this route again by its method, its path and the parameter
  // name "request". If one of them changes here alone, the retyping there is skipped without an
  // error.
  routes
      .post("/integrations", "_handle_initialize_authorization",
            "Handle integration initialization request.", &Self::_handle_initialize_authorization,
            {"request", "headers"})
      .may_be_unsupported()
      .result_type(answers::initialize_authorization_result());
  routes
      .post(INTEGRATIONS_WITH_USER_PATH, "_handle_select_integration",
            "Handle integration selection request.", &Self::_handle_select_integration,
            {"user_identifier", "headers"})
      .result_type(answers::integration_step_result());
  routes
      .get("/integration-exists", "_handle_user_has_integration",
           "Handle user integration existence check.", &Self::_handle_user_has_integration,
           {"headers"})
      .result_type(answers::has_integration_result());
  routes
      .delete_(INTEGRATIONS_WITH_USER_PATH, "_handle_remove_integration",
               "Handle integration removal request.", &Self::_handle_remove_integration,
               {"user_identifier", "headers"})
      .result_type(answers::integration_step_result());
  routes
      .get(INTEGRATIONS_WITH_USER_PATH, "_handle_get_integration",
           "Handle get integration request.", &Self::_handle_get_integration,
           {"user_identifier", "headers"})
      .result_type(answers::get_integration_result());
  routes
      .get("/auth-schema", "auth_schema", "Handle authentication schema request.",
           &Self::_handle_auth_schema, {"headers"})
      .exclude_from_mcp()
      .public_route()
      .result_type(answers::auth_schema_result());
  // The OAuth provider sends the user's browser here, so the caller's usual headers cannot be
  // expected and the handler takes the raw request. The path must stay equal to the last part of
  // authorize_callback_url().
  routes
      .get("/success-authorize-callback", "success_authorize_callback",
           "Handle successful authorization callback.", &Self::_handle_success_authorize_callback,
           {"request"})
      .public_route();
}

// Call it after the base constructor, since it searches the routes registered there. A
// configuration record named "Demo" yields a request record "DemoRequest" and a body record
// "DemoAuthorizationRequest".
void ThirdPartyIntegrationPlugin::custom_configuration_record(
    const kivo::record::RecordTypePtr& configuration) {
  namespace rec = kivo::record;
  // Works on a copy, so that the edits below do not reach the record description that record_type
  // returned.
  auto custom = std::make_shared<rec::RecordType>(*rec::record_type<CustomConfigurationRequest>());
  custom->name = configuration->name + "Request";
  // Only the field "configuration" gets the plugin's record as its type; the other fields stay as
  // CustomConfigurationRequest declares them.
  for (rec::FieldDesc& f : custom->fields)
    if (f.name == "configuration") f.type = rec::type::record(configuration);
  auto body = std::make_shared<rec::RecordType>();
  body->name = configuration->name + "AuthorizationRequest";
  body->description =
      "An OAuth 2.0 authorization, or this plugin's custom configuration (checked once the "
      "caller is identified).";
  body->root =
      rec::type::union_of({rec::type::record(rec::record_type<Oauth2AuthorizationRequest>()),
                           rec::type::record(custom)});
  for (const auto& route : router->get_routes()) {
    if (route.method != kivo::handler::HttpMethod::POST || route.path != "/integrations") continue;
    const kivo::handler::ParamInfo* request = route.handler->param("request");
    if (!request) continue;
    // Starts from the parameter's present type, so whatever is not overwritten below carries over
    // to the new one.
    auto type = std::make_shared<kivo::handler::TypeDesc>(*request->type);
    type->record = body;
    type->name = body->name;
    // The lambda holds body by shared pointer, which keeps the record alive after this function
    // returns. The schema is built at each call.
    type->export_schema = [body] { return json::value(rec::json_schema(*body)); };
    type->record_type = rec::type::record(body);
    route.handler->retype_param("request", std::move(type));
  }
}

// A setting counts as missing when read_setting gives empty text for it. With A, B and C required
// and only B giving text, the result is A, C.
std::vector<std::string> ThirdPartyIntegrationPlugin::missing_settings() const {
  std::vector<std::string> missing;
  for (const Setting& s : required_settings())
    if (read_setting(context.config.get(), s).empty()) missing.emplace_back(s.name);
  return missing;
}

// Uses the plugin's name as it stands at this call, so the name must be set first. A second call
// replaces integration_helper.
void ThirdPartyIntegrationPlugin::keep_oauth_state(int token_length) {
  integration_helper = std::make_shared<helper::IntegrationHelper>(
      name, context.cache, context.third_party_integration_service, context.token_service,
      context.client_aware_service, token_length);
}

std::string ThirdPartyIntegrationPlugin::authorize_callback_url() const {
  return "/connectors/" + name + "/success-authorize-callback";
}

// No separator is added, because the callback path begins with a slash. OAuth servers compare
// redirect URIs as exact strings, so each step of one authorization has to send the same value.
std::string ThirdPartyIntegrationPlugin::oauth_redirect_uri(
    const kivo_core::ConfigService& config) const {
  return read_setting(&config, KIVO_API_URL) + authorize_callback_url();
}

// This handler and those below pass *this as the operations, so the overrides of the concrete
// plugin run.
json::value ThirdPartyIntegrationPlugin::_handle_initialize_authorization(
    const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
  return management::initialize_authorization(*this, request, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_select_integration(
    const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  return management::select_integration(*this, user_identifier, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_user_has_integration(
    const ExposedDefaultHeaders& headers) {
  return management::user_has_integration(*this, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_remove_integration(
    const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  return management::remove_integration(*this, user_identifier, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_get_integration(
    const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  return management::get_integration(
      *this, context.client_aware_service.get(), user_identifier, headers,
      [](const std::exception& e) -> std::string {
        // The pointer form of dynamic_cast gives null for another exception type instead of
        // throwing, so other errors fall through to their own text.
        if (dynamic_cast<const ExpiredTokenError*>(&e))
          return "Token expired and failed to refresh, please re-login";
        return e.what();
      });
}

kivo::handler::HandlerResult ThirdPartyIntegrationPlugin::_handle_auth_schema(
    const ExposedDefaultHeaders&) {
  return management::auth_schema(*this);
}

std::shared_ptr<kivo::handler::RedirectResponse>
ThirdPartyIntegrationPlugin::_handle_success_authorize_callback(const kivo::web::Request& request) {
  return management::success_authorize_callback(*this, request);
}

// Turns the outcomes of refresh_integration into JSON, so that a std::exception becomes an error
// answer instead of leaving the handler. The NotImplementedError clause has to stay first, because
// catch clauses are tried in order and the general one would answer with the exception's own text.
json::value ThirdPartyIntegrationPlugin::_handle_refresh_integration(
    const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  try {
    if (refresh_integration(user_identifier, headers)) return json::object{{"success", true}};
    // Becomes JSON null, which lets the caller tell "nothing refreshed" from a failure, which
    // carries "success": false.
    return nullptr;
  } catch (const kivo_core::NotImplementedError&) {
    return json::object{{"success", false}, {"error", "Refresh not supported by this plugin"}};
  } catch (const std::exception& e) {
    return json::object{{"success", false}, {"error", e.what()}};
  }
}

// Throws instead of returning false, because the handler above answers false with null and an
// unsupported refresh would then look like one that had nothing to do.
bool ThirdPartyIntegrationPlugin::refresh_integration(const std::string&,
                                                      const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("refresh_integration is not implemented by this plugin");
}

// ---- store-backed plugins ----------------------------------------------------------------

StoredIntegrationPlugin::StoredIntegrationPlugin(const kivo_core::ServiceBundle& services,
                                                 RecordAccess record_access, ContextNeeds needs)
    : ThirdPartyIntegrationPlugin(services, with_store(needs)), record_access_(record_access) {}

// The client and user come from the headers, never from the path; the identifier in the path is
// only passed along beside them.
void StoredIntegrationPlugin::remove_integration(const std::string& user_identifier,
                                                 const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  helper::remove_stored_integration(*context.third_party_integration_service, client->id, user_id,
                                    name, user_identifier);
}

// Takes no user_identifier: the question is whether this client and user have an integration with
// this connector at all.
bool StoredIntegrationPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  return context.third_party_integration_service->has_integration(client->id, user_id, name);
}

void StoredIntegrationPlugin::select_integration(const std::string& user_identifier,
                                                 const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  helper::select_stored_integration(*context.third_party_integration_service, client->id, user_id,
                                    name, user_identifier);
}

json::value StoredIntegrationPlugin::get_integration(const std::string& user_identifier,
                                                     const ExposedDefaultHeaders& headers) {
  // One flag drives both the permission check and the output, so the two cannot drift apart.
  // PERMITTED_CLIENTS gives true: the client is checked and the whole record answered.
  // WITHOUT_SECRET gives false: no permission check, and auth_string is left out.
  const bool whole = record_access_ == RecordAccess::PERMITTED_CLIENTS;
  return helper::integration_record_json(caller_integration(user_identifier, headers, whole),
                                         whole);
}

kivo_core::ThirdPartyIntegrationAuth StoredIntegrationPlugin::caller_integration(
    const std::string& user_identifier, const ExposedDefaultHeaders& headers,
    bool require_permission) const {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  // Checked before the lookup, so a refused client gets the same answer whether or not the record
  // exists.
  if (require_permission && !client->can_get_integrations)
    throw kivo_core::UnauthorizedException("Client is not authorized to get integrations");
  return helper::get_stored_integration(*context.third_party_integration_service, client->id,
                                        user_id, name, user_identifier);
}

// Takes the ids as arguments instead of reading headers, so it also serves code that has no caller
// headers at hand.
kivo_core::ThirdPartyIntegrationAuth StoredIntegrationPlugin::store_integration(
    const std::string& client_id, const std::string& user_id, const std::string& user_identifier,
    const std::string& auth_string, const std::string& failure_text) {
  try {
    kivo_core::ThirdPartyIntegrationAuth record;
    // Both conversions stand inside the try, so an id that canonical_uuid rejects is reported with
    // failure_text like a failed store call.
    record.client_id = helper::canonical_uuid(client_id);
    record.user_id = helper::canonical_uuid(user_id);
    record.connector = name;
    record.user_identifier = user_identifier;
    record.auth_string = auth_string;
    return context.third_party_integration_service->create_integration(record);
  } catch (const std::exception& e) {
    // Must be called inside the catch block, where the current exception is captured as the nested
    // cause; std::rethrow_if_nested gets it back. The texts are joined as they are, so
    // failure_text brings its own separator: "Not stored: " and "timeout" give "Not stored:
    // timeout".
    std::throw_with_nested(std::invalid_argument(failure_text + e.what()));
  }
}

}  // namespace kivo::common
