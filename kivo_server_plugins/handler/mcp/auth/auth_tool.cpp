#include "kivo_server_plugins/handler/mcp/auth/auth_tool.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <variant>

#include "kivo_server_plugins/common/requests.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/mcp/tool_result.h"
#include "kivo_server_plugins/handler/mcp/tool_schema.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/plugin.h"
#include "platform/record/errors.h"
#include "platform/record/validate.h"

namespace kivo::handler::mcp::auth {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::common::IntegrationOperations;

namespace {

constexpr const char* O_AUTH2_LINES[] = {
    "With OAuth2, this tool returns an authorization URL that the user must open",
    "to complete the authentication flow.",
    "",
    "When OAuth2 is available:",
    "- The agent MUST present the URL to the user and stop invoking other",
    "integration-dependent tools until authentication is completed.",
    "- If no explicit credentials or configuration are provided by the user,",
    "the agent MUST prioritize the OAuth2 flow over custom configurations.",
};
constexpr const char* CUSTOM_LINES[] = {
    "With custom configurations, this tool exposes a schema that defines the",
    "required authentication parameters (for example, personal access tokens",
    "or API keys).",
    "",
    "When custom configuration is used:",
    "- The agent MUST prompt the user to provide values for all required",
    "fields in the schema.",
    "- The agent MUST NOT invoke other integration-dependent tools until",
    "valid custom credentials have been collected and the integration is",
    "successfully established.",
};

template <std::size_t N>
std::string paragraph(const char* const (&lines)[N]) {
  std::string out = "\n";
  for (const char* line : lines) {
    if (*line) out += std::string(12, ' ') + line;
    out += "\n";
  }
  return out + std::string(8, ' ');
}

IntegrationOperations& operations_of(kivo_core::Plugin& plugin) {
  auto* ops = dynamic_cast<IntegrationOperations*>(&plugin);
  if (!ops) throw std::invalid_argument("Plugin " + plugin.name + " does not manage integrations");
  return *ops;
}

// The offered schemes in order; a second scheme of one type replaces the first in place.
struct Offered {
  std::vector<std::string> types;  // distinct, in offered order
  rec::RecordTypePtr config;       // of the "custom" scheme
};

Offered offered_schemes(const IntegrationOperations& ops) {
  Offered out;
  for (const auto& entry : ops.available_auth_schemes().supported_auth_types) {
    std::string type = std::visit([](const auto& s) { return s.type(); }, entry);
    if (const auto* custom = std::get_if<kivo::common::auth::CustomAuthenticationScheme>(&entry))
      out.config = custom->config();
    if (std::find(out.types.begin(), out.types.end(), type) == out.types.end())
      out.types.push_back(type);
  }
  return out;
}

// "google_drive" gives "Google_driveAuthType".
std::string enum_name(const std::string& plugin_name) {
  std::string out = plugin_name;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out + "AuthType";
}

json::object initiate_schema(const std::string& plugin_name, const Offered& offered) {
  json::object defs;
  json::array members;
  for (const auto& t : offered.types) members.emplace_back(t);
  const std::string enum_title = enum_name(plugin_name);
  defs[enum_title] = json::object{{"enum", members}, {"title", enum_title}, {"type", "string"}};
  json::object properties;
  properties["auth_type"] =
      json::object{{"$ref", "#/$defs/" + enum_title}, {"default", offered.types.front()}};
  json::array required;
  for (const auto& t : offered.types) {
    if (t == "oauth2") {
      properties["callback_url"] = json::object{{"title", "Callback Url"}, {"type", "string"}};
      required.emplace_back("callback_url");
    } else if (t == "custom" && offered.config) {
      properties["configuration"] =
          json::object{{"$ref", add_model_definition(defs, *offered.config)}};
      required.emplace_back("configuration");
    }
  }
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  schema["$defs"] = std::move(defs);
  strip_non_standard_keywords(schema);
  return schema;
}

// The plugin's header record from the completed headers of the call.
ExposedDefaultHeaders header_record(const KivoHeaderManager& manager, kivo::mcp::CallContext& ctx) {
  kivo::mcp::AccessToken* token = ctx.access_token ? &*ctx.access_token : nullptr;
  return ExposedDefaultHeaders::from_headers(
      manager.ensure_headers(ctx.request.headers, token, &ctx, false));
}

kivo::mcp::ToolResult input_error(const std::string& text) {
  return kivo::mcp::ToolResult::error("Input validation error: " + text);
}

}  // namespace

std::string _generate_initiate_integration_tool_description(const std::string& plugin_name,
                                                            const std::vector<std::string>& types) {
  const std::string i8(8, ' ');
  std::string joined;
  for (const auto& t : types) joined += (joined.empty() ? "" : ",") + t;
  std::string out = "\n" + i8 +
                    "Initiates the integration flow for the current user when no valid integration "
                    "exists for this "
                    "plugin.\n    \n" +
                    i8;
  out += "This tool SHOULD be called only after check_user_has_" + plugin_name +
         "_integration returns False.";
  out += "\n\n" + i8 + "This tool supports the following authentication methods: [" + joined + "].";
  out += "\n" + i8 + "\n" + i8;
  std::vector<std::string> paragraphs;
  if (std::find(types.begin(), types.end(), "oauth2") != types.end())
    paragraphs.push_back(paragraph(O_AUTH2_LINES));
  if (std::find(types.begin(), types.end(), "custom") != types.end())
    paragraphs.push_back(paragraph(CUSTOM_LINES));
  for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\r\n" : "") + paragraphs[i];
  return out + "\n    ";
}

std::string _generate_check_integration_tool_description(const std::string& plugin_name) {
  const std::string i8(8, ' ');
  return "Verify whether the current user already has a valid integration configured for this "
         "plugin.\n\n" +
         i8 + "This tool *MUST* be called before invoking any other plugin-related tools.\n" + i8 +
         "If this tool returns False, the agent *MUST NOT* call any other plugin tools and *MUST* "
         "instead call "
         "initiate_" +
         plugin_name + "_integration.\n" + i8 +
         "If this tool is skipped, other tools may fail or return incorrect errors.\n\n" + i8 +
         "Returns:\n" + std::string(12, ' ') +
         "bool: True if the user already has a valid integration configured for this plugin, False "
         "otherwise.\n" +
         i8;
}

kivo::mcp::Tool _generate_tool_handler(const std::string& tool_name,
                                       const std::string& tool_description,
                                       kivo_core::Plugin& plugin,
                                       std::shared_ptr<TokenMapper> token_mapper,
                                       std::shared_ptr<const KivoHeaderManager> header_manager) {
  IntegrationOperations& ops = operations_of(plugin);
  Offered offered = offered_schemes(ops);
  if (offered.types.empty())
    throw std::invalid_argument("Plugin " + plugin.name + " offers no authentication type");

  kivo::mcp::Tool tool;
  tool.name = tool_name;
  tool.description = tool_description;
  tool.input_schema = initiate_schema(plugin.name, offered);
  const std::string auth_enum = enum_name(plugin.name);
  tool.handler = [&ops, offered, auth_enum, token_mapper, header_manager](
                     const json::object& arguments,
                     kivo::mcp::CallContext& ctx) -> kivo::mcp::ToolResult {
    std::string auth_type = offered.types.front();
    if (const json::value* given = arguments.if_contains("auth_type")) {
      if (!given->is_string() || std::find(offered.types.begin(), offered.types.end(),
                                           given->get_string()) == offered.types.end())
        return input_error("auth_type must be one of the offered types");
      auth_type = std::string(given->get_string());
    }
    std::optional<std::string> callback_url;
    std::optional<json::object> configuration;
    for (const auto& t : offered.types) {
      if (t == "oauth2") {
        const json::value* v = arguments.if_contains("callback_url");
        if (!v || !v->is_string())
          return input_error("callback_url is required and must be a string");
        callback_url = std::string(v->get_string());
      } else if (t == "custom" && offered.config) {
        const json::value* v = arguments.if_contains("configuration");
        if (!v) return input_error("configuration is required");
        rec::Context vctx;
        try {
          configuration = rec::validate_record(*offered.config, *v, vctx);
        } catch (const rec::ValidationError& e) {
          return input_error(e.what());
        }
      }
    }

    auto manager =
        header_manager ? header_manager : std::make_shared<const KivoHeaderManager>(token_mapper);
    ExposedDefaultHeaders headers = header_record(*manager, ctx);
    kivo::common::AuthorizationRequest request;
    if (auth_type == "oauth2") {
      request = kivo::common::AuthorizationRequest::oauth2(*callback_url);
    } else if (auth_type == "custom" && configuration) {
      request = kivo::common::AuthorizationRequest::custom(std::move(*configuration));
    } else {
      throw std::invalid_argument("Unsupported authentication type: " + auth_enum + "." +
                                  auth_type);
    }
    json::value answer;
    try {
      answer = kivo::common::management::initialize_authorization(ops, request, headers);
    } catch (const kivo_core::KivoException& e) {
      answer = json::object{{"success", false}, {"error", e.message()}};
    } catch (const std::exception& e) {
      answer = json::object{{"success", false}, {"error", e.what()}};
    }
    return tool_result(answer, ctx.storage);
  };
  return tool;
}

void initialize_authentication_tool(kivo::mcp::Server& mcp, kivo_core::Plugin& plugin,
                                    std::shared_ptr<TokenMapper> token_mapper) {
  const std::string name = plugin.name;
  IntegrationOperations& ops = operations_of(plugin);
  Offered offered = offered_schemes(ops);
  if (offered.types.empty()) return;
  auto header_manager = std::make_shared<const KivoHeaderManager>(token_mapper);

  const std::string initiate = "initiate_" + name + "_integration";
  mcp.add_tool(_generate_tool_handler(
      initiate, _generate_initiate_integration_tool_description(name, offered.types), plugin,
      token_mapper, header_manager));

  kivo::mcp::Tool check;
  check.name = "check_user_has_" + name + "_integration";
  check.description = _generate_check_integration_tool_description(name);
  check.input_schema = json::object{{"type", "object"}, {"properties", json::object()}};
  check.handler = [&ops, header_manager](const json::object&, kivo::mcp::CallContext& ctx) {
    return kivo::mcp::ToolResult::from_json(
        ops.user_has_integration(header_record(*header_manager, ctx)), ctx.storage);
  };
  mcp.add_tool(std::move(check));
}

}  // namespace kivo::handler::mcp::auth
