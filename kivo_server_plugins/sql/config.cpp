#include "kivo_server_plugins/sql/config.h"

#include <array>
#include <string_view>

#include "kivo_server_plugins/sql/service/url.h"
#include "platform/record/schema.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 6> CONNECTION_FIELDS{"host",     "port",     "database",
                                                            "username", "password", "driver"};

bool is_set(const json::object& config, std::string_view name) {
  const json::value* v = config.if_contains(name);
  return v && !v->is_null();
}

// A url that validate_config reads: a scheme and a host; "" counts as not set.
constexpr std::string_view URL_PATTERN =
    R"(^$|^[A-Za-z][A-Za-z0-9+.-]*://(?:[^/?#@]*@)?(?:[^/?#:@\[\]]+|\[[0-9A-Fa-f:.]+\])(?::[^/?#@]*)?(?:[/?#]|$))";

// validate_config as a schema: a url with a scheme and a host, or every connection field. A url
// that is set must have both even beside the connection fields.
void url_or_connection_fields_schema(json::object& schema) {
  json::value* properties = schema.if_contains("properties");
  json::value* url =
      properties && properties->is_object() ? properties->as_object().if_contains("url") : nullptr;
  if (url && url->is_object()) {
    if (json::value* any_of = url->as_object().if_contains("anyOf"); any_of && any_of->is_array()) {
      for (json::value& alternative : any_of->as_array()) {
        if (alternative.is_object() && alternative.as_object().if_contains("type") &&
            alternative.at("type") == json::value("string"))
          alternative.as_object()["pattern"] = URL_PATTERN;
      }
    }
  }
  json::object connection_properties;
  json::array connection_required;
  for (const std::string_view name : CONNECTION_FIELDS) {
    connection_properties[name] = kivo::record::given_member_schema(schema, name);
    connection_required.emplace_back(name);
  }
  schema["anyOf"] = json::array{
      json::object{{"required", json::array{"url"}},
                   {"properties", json::object{{"url", json::object{{"type", "string"},
                                                                    {"minLength", 1},
                                                                    {"pattern", URL_PATTERN}}}}}},
      json::object{{"required", std::move(connection_required)},
                   {"properties", std::move(connection_properties)}}};
}

}  // namespace

void SqlConfig::describe(kivo::record::Binder<SqlConfig>& b) {
  b.name("SqlConfig")
      .description(
          "Configuration for SQL database connection.\n\n"
          "Either provide a complete `url` or all individual connection parameters.");
  b.field("url", &SqlConfig::url)
      .description(
          "The full URL to the database. Must include the protocol and hostname. If this field "
          "is set, the other fields will be ignored.");
  b.field("host", &SqlConfig::host)
      .description("The hostname of the database. Must be set if `url` is not set.");
  b.field("port", &SqlConfig::port)
      .description("The port of the database. Must be set if `url` is not set.");
  b.field("database", &SqlConfig::database)
      .description("The name of the database. Must be set if `url` is not set.");
  b.field("username", &SqlConfig::username)
      .description("The username of the database. Must be set if `url` is not set.");
  b.field("password", &SqlConfig::password)
      .description("The password of the database. Must be set if `url` is not set.");
  b.field("driver", &SqlConfig::driver)
      .description(
          "The driver to use for connecting to the database. Must be set if `url` is not set. "
          "Since we use SQLAlchemy, the driver must be set to the name of the SQLAlchemy "
          "dialect. See: https://docs.sqlalchemy.org/en/20/core/engines.html#database-urls");
  b.field("identifier", &SqlConfig::identifier)
      .description(
          "Custom identifier of the integration. If provided, it will be used to identify the "
          "integration in the database.");
  b.field("extra_config", &SqlConfig::extra_config)
      .description("Extra configuration for the database. Includes parameters like sslmode, etc.");
  b.after([](json::object& record) { validate_config(record); });
  b.schema_hook(url_or_connection_fields_schema);
}

void validate_config(const json::object& config) {
  const json::value* url = config.if_contains("url");
  if (url && url->is_string() && !url->get_string().empty()) {
    service::UrlParts parts;
    try {
      // The port is not examined here; the connection test judges it.
      parts = service::read_url(url->get_string(), false);
    } catch (const std::invalid_argument& e) {
      throw kivo::record::ValueError(e.what());
    }
    if (parts.scheme.empty()) {
      throw kivo::record::ValueError("Database URL must include a protocol (e.g., postgresql://)");
    }
    if (!parts.host) throw kivo::record::ValueError("Database URL must include a hostname");
    return;
  }
  std::string missing;
  for (const std::string_view name : CONNECTION_FIELDS) {
    if (is_set(config, name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    throw kivo::record::ValueError(
        "When 'url' is not provided, the following fields are required: " + missing);
  }
}

}  // namespace kivo::sql
