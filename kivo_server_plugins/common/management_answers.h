#pragma once
// The answers of the integration-management routes, as records for the API description (the
// routes build them as plain data in integration_operations.cpp).
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"

namespace kivo::common::answers {

// POST "/integrations" of an OAuth 2.0 authorization.
struct AuthorizationUrl {
  std::optional<std::string> url;
  static void describe(kivo::record::Binder<AuthorizationUrl>& b);
};

// POST "/integrations" of a remote plugin: what its server answered for the link.
struct RemoteAuthorization {
  boost::json::value url;
  static void describe(kivo::record::Binder<RemoteAuthorization>& b);
};

// POST "/integrations" of a custom configuration.
struct ConfigurationStored {
  boost::json::value result;
  bool success = true;
  static void describe(kivo::record::Binder<ConfigurationStored>& b);
};

// Selecting or removing an integration, and a failed read of one.
struct IntegrationStep {
  bool success = false;
  std::optional<std::string> error;
  static void describe(kivo::record::Binder<IntegrationStep>& b);
};

struct HasIntegration {
  bool has_integration = false;
  static void describe(kivo::record::Binder<HasIntegration>& b);
};

// A stored integration; auth_string only for clients allowed to read it.
struct IntegrationRecord {
  std::optional<std::string> id;
  std::string client_id;
  std::string user_id;
  std::string connector;
  std::string user_identifier;
  std::optional<std::string> auth_string;
  std::vector<std::string> auth_scopes;
  static void describe(kivo::record::Binder<IntegrationRecord>& b);
};

struct AuthSchemeEntry {
  std::string type;
  std::optional<boost::json::object> config;
  static void describe(kivo::record::Binder<AuthSchemeEntry>& b);
};

struct AuthSchemes {
  std::vector<AuthSchemeEntry> supported_auth_types;
  static void describe(kivo::record::Binder<AuthSchemes>& b);
};

// The declared results of the routes.
kivo::handler::TypeRef initialize_authorization_result();
kivo::handler::TypeRef remote_authorization_result();
kivo::handler::TypeRef integration_step_result();
kivo::handler::TypeRef has_integration_result();
kivo::handler::TypeRef get_integration_result();
kivo::handler::TypeRef auth_schema_result();

}  // namespace kivo::common::answers
