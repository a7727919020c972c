/*
 * Describes the JSON answers of the integration-management routes as records, so that the API
 * description can state their fields. Each describe method binds a struct's members to their JSON
 * names, and the functions at the end combine those records into the declared result of a route.
 * The routes build their answers separately as plain JSON, so a key changed there has to be
 * changed here too.
 */
#include "kivo_server_plugins/common/management_answers.h"

#include <boost/json/array.hpp>

namespace kivo::common::answers {

namespace json = boost::json;
using kivo::handler::type_of;

void AuthorizationUrl::describe(kivo::record::Binder<AuthorizationUrl>& b) {
  b.name("AuthorizationUrl").description("Where the user signs in; null for a plugin without.");
  // Required yet nullable: the key is there even when a plugin has no authorization URL, and then
  // holds null.
  b.field("url", &AuthorizationUrl::url).required().description("The authorization URL");
}

void RemoteAuthorization::describe(kivo::record::Binder<RemoteAuthorization>& b) {
  b.name("RemoteAuthorization").description("How the remote server links the account.");
  // The member is a free JSON value, not a string, because a server that linked at once may answer
  // with something other than a URL.
  b.field("url", &RemoteAuthorization::url)
      .required()
      .description("The authorization URL, or the remote server's answer when it linked at once");
}

void ConfigurationStored::describe(kivo::record::Binder<ConfigurationStored>& b) {
  b.name("ConfigurationStored").description("A custom configuration was stored.");
  b.field("result", &ConfigurationStored::result)
      .required()
      .description("The plugin's answer to the configuration: a URL or a status");
  // The route writes true after the plugin's step has returned; a failure there leaves as an
  // exception, so this record has no error field.
  b.field("success", &ConfigurationStored::success).required().description("Always true");
}

void IntegrationStep::describe(kivo::record::Binder<IntegrationStep>& b) {
  b.name("IntegrationStep").description("Whether the step succeeded, and why not.");
  b.field("success", &IntegrationStep::success).required().description("Whether it succeeded");
  // Successful answers leave the key out altogether, which the null default allows for.
  b.field("error", &IntegrationStep::error)
      .default_value(nullptr)
      .description("What went wrong, on failure");
}

// Has no failure form, as the existence check lets exceptions through instead of turning them into
// an answer.
void HasIntegration::describe(kivo::record::Binder<HasIntegration>& b) {
  b.name("HasIntegration").description("Whether the caller has an integration.");
  b.field("has_integration", &HasIntegration::has_integration)
      .required()
      .description("True when the caller has an integration with the plugin");
}

void IntegrationRecord::describe(kivo::record::Binder<IntegrationRecord>& b) {
  b.name("IntegrationRecord").description("A stored integration.");
  b.field("id", &IntegrationRecord::id).required().description("The record's identifier");
  b.field("client_id", &IntegrationRecord::client_id).required().description("The client");
  b.field("user_id", &IntegrationRecord::user_id).required().description("The user");
  b.field("connector", &IntegrationRecord::connector).required().description("The plugin");
  b.field("user_identifier", &IntegrationRecord::user_identifier)
      .required()
      .description("The linked account");
  // Must stay optional: for callers without the permission the route removes the key itself
  // instead of blanking its value.
  b.field("auth_string", &IntegrationRecord::auth_string)
      .default_value(nullptr)
      .description("The stored credentials; only for clients allowed to read them");
  b.field("auth_scopes", &IntegrationRecord::auth_scopes)
      .required()
      .description("The granted scopes");
}

void AuthSchemeEntry::describe(kivo::record::Binder<AuthSchemeEntry>& b) {
  b.name("AuthSchemeEntry").description("One way to link an account.");
  // The member is a plain string, so the literals are what narrows the schema to the two types
  // that initialize_authorization accepts.
  b.field("type", &AuthSchemeEntry::type)
      .required()
      .type(kivo::record::type::literals(json::array{"oauth2", "custom"}))
      .description("oauth2: the user signs in; custom: the client sends a configuration");
  // Null for oauth2, where the client has no configuration to send.
  b.field("config", &AuthSchemeEntry::config)
      .default_value(nullptr)
      .description("custom: the JSON Schema of the configuration");
}

void AuthSchemes::describe(kivo::record::Binder<AuthSchemes>& b) {
  b.name("AuthSchemes").description("The ways a user can link an account.");
  b.field("supported_auth_types", &AuthSchemes::supported_auth_types)
      .required()
      .description("The supported ways");
}

// The request's auth type decides between the two: "oauth2" answers a URL, "custom" a stored
// configuration.
kivo::handler::TypeRef initialize_authorization_result() {
  return kivo::handler::union_of({type_of<AuthorizationUrl>(), type_of<ConfigurationStored>()});
}

// Differs from initialize_authorization_result just in the first member, whose url may be any JSON
// value.
kivo::handler::TypeRef remote_authorization_result() {
  return kivo::handler::union_of({type_of<RemoteAuthorization>(), type_of<ConfigurationStored>()});
}

// One record covers both outcomes, since selecting and removing report failure in the answer body.
kivo::handler::TypeRef integration_step_result() { return type_of<IntegrationStep>(); }

kivo::handler::TypeRef has_integration_result() { return type_of<HasIntegration>(); }

// Three outcomes: the stored record, the step record with success false when reading failed, and
// null, which the route hands on unchanged when the plugin answers it.
kivo::handler::TypeRef get_integration_result() {
  return kivo::handler::union_of(
      {type_of<IntegrationRecord>(), type_of<IntegrationStep>(), kivo::handler::none_type()});
}

kivo::handler::TypeRef auth_schema_result() { return type_of<AuthSchemes>(); }

}  // namespace kivo::common::answers
