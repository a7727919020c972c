#include "kivo_server_plugins/common/auth/auth.h"

#include "kivo_server_plugins/common/auth/custom.h"
#include "kivo_server_plugins/common/auth/oauth2.h"
#include "kivo_server_plugins/common/auth/responses.h"

namespace kivo::common::auth {

namespace json = boost::json;

namespace {

[[noreturn]] void refuse(const char* record, const char* type, const char* loc, std::string msg,
                         json::value input) {
  json::object e;
  e["type"] = type;
  e["loc"] = json::array{json::string(loc)};
  e["msg"] = std::move(msg);
  e["input"] = std::move(input);
  throw kivo::record::ValidationError(record, json::array{std::move(e)});
}

}  // namespace

void PluginAuthenticationScheme::set_type(const std::string& value) {
  refuse("PluginAuthenticationScheme", "frozen_field", "type", "Field is frozen",
         json::string(value));
}

void PluginAuthenticationScheme::check_literal(const char* record, const std::string& given,
                                               const char* literal) {
  if (given != literal)
    refuse(record, "literal_error", "type", std::string("Input should be '") + literal + "'",
           json::string(given));
}

CustomAuthenticationScheme::CustomAuthenticationScheme(kivo::record::RecordTypePtr config,
                                                       const std::string& type)
    : PluginAuthenticationScheme(type), config_(std::move(config)) {
  check_literal("CustomAuthenticationScheme", type, "custom");
  if (!config_)
    refuse("CustomAuthenticationScheme", "missing", "config", "Field required", nullptr);
}

OAuth2AuthenticationScheme::OAuth2AuthenticationScheme(const std::string& type)
    : PluginAuthenticationScheme(type) {
  check_literal("OAuth2AuthenticationScheme", type, "oauth2");
}

PluginAuthenticationSchemeResponse PluginAuthenticationSchemeResponse::validate(
    const json::value& input) {
  const char* record = "PluginAuthenticationSchemeResponse";
  const json::object* obj = input.if_object();
  if (!obj)
    refuse(record, "model_type", "supported_auth_types", "Input should be a valid dictionary",
           input);
  const json::value* list = obj->if_contains("supported_auth_types");
  if (!list) refuse(record, "missing", "supported_auth_types", "Field required", input);
  if (!list->is_array())
    refuse(record, "list_type", "supported_auth_types", "Input should be a valid list", *list);
  PluginAuthenticationSchemeResponse out;
  for (const auto& entry : list->get_array()) {
    const json::object* e = entry.if_object();
    const json::value* tag = e ? e->if_contains("type") : nullptr;
    if (!tag)
      refuse(record, "union_tag_not_found", "supported_auth_types",
             "Unable to extract tag using discriminator 'type'", entry);
    if (*tag == "oauth2") {
      out.supported_auth_types.emplace_back(OAuth2AuthenticationScheme());
    } else if (*tag == "custom") {
      // A record type cannot travel as plain data.
      refuse(record, "missing", "config", "Field required", entry);
    } else {
      refuse(record, "union_tag_invalid", "supported_auth_types",
             "Input tag does not match any of the expected tags: 'custom', 'oauth2'", entry);
    }
  }
  return out;
}

json::object PluginAuthenticationSchemeResponse::serialize_model() const {
  json::array written;
  for (const auto& entry : supported_auth_types) {
    if (const auto* custom = std::get_if<CustomAuthenticationScheme>(&entry)) {
      json::object o;
      o["type"] = custom->type();
      o["config"] = kivo::record::json_schema(*custom->config());
      written.push_back(std::move(o));
    } else {
      const auto& oauth = std::get<OAuth2AuthenticationScheme>(entry);
      written.push_back(json::object{{"type", oauth.type()}});
    }
  }
  return json::object{{"supported_auth_types", std::move(written)}};
}

}  // namespace kivo::common::auth
