#pragma once
// The MCP serving handler: mounts each plugin's MCP application at /<plugin>/mcp and registers
// one tool per eligible route, run through the same response wrapper as HTTP.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/fastapi_schema.h"
#include "kivo_server_plugins/handler/fastapi_tasks.h"
#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"
#include "kivo_server_plugins/handler/mcp/header_manager.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/mcp/oauth_routes.h"
#include "platform/mcp/server.h"
#include "platform/web/app.h"

namespace kivo_core {
class CacheService;
class VerifyTokenService;
}  // namespace kivo_core

namespace kivo::handler::mcp {

// Made once per tool at registration: what a call needs of its handler.
struct ToolSignature {
  struct Visible {
    const ParamInfo* param;                   // the handler's own parameter
    kivo::record::RecordTypePtr model;        // its request model as offered (maybe filtered)
    std::vector<std::string> dropped_fields;  // optional file fields left out of the schema
  };
  std::vector<Visible> visible;  // in the handler's order
  boost::json::object input_schema;
};

class McpFastApiHandler : public HttpHandler {
 public:
  // First path segments of routes that never become tools.
  static const std::vector<std::string> excluded_endpoints;

  using TokenMapperFactory =
      std::function<std::shared_ptr<TokenMapper>(std::shared_ptr<kivo_core::CacheService>)>;
  // The Google sign-in part registers how the token mapper is made; without it, OAuth sessions
  // get no minted credentials.
  static void set_token_mapper_factory(TokenMapperFactory factory);

  McpFastApiHandler(std::shared_ptr<kivo::web::App> app, McpServers mcps, McpApps mcp_apps,
                    std::shared_ptr<kivo::web::App> oauth_app = nullptr,
                    std::string base_api_prefix = "/api",
                    std::shared_ptr<const kivo::handler::auth::AuthenticationSchema>
                        authentication_schema = nullptr,
                    std::shared_ptr<kivo_core::CacheService> cache_service = nullptr,
                    std::string mcp_name = "kivo",
                    std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service = nullptr);
  // Waits for remote plugins' tool registrations and the after-answer tasks.
  ~McpFastApiHandler() override = default;

  static void initialize_plugin(McpFastApiHandler* instance, kivo_core::Plugin& plugin);
  void initialize_plugin(kivo_core::Plugin& plugin) override { initialize_plugin(this, plugin); }
  void initialize_mcp(kivo_core::Plugin& plugin) { _setup_mcp(*app, plugin); }
  const SchemaExtractor& get_schema_extractor() const override { return _schema_extractor; }
  // Plugin routes reach HTTP callers through the HTTP serving handler only.
  void handle_routing(const std::string&, const std::shared_ptr<Router>&) override {}

  void _setup_mcp(kivo::web::App& app, kivo_core::Plugin& plugin);
  void _create_tools_remote(kivo_core::Plugin& plugin);
  void _create_tools(kivo_core::Plugin& plugin);

  bool _is_invalid_mcp_tool(const RouteHandler& handler) const;
  // Throws std::invalid_argument for a visible parameter that is not a request model and for a
  // request model that refers back to itself.
  bool _has_unsupported_mcp_request_parameters(const RouteHandler& handler) const;
  bool _check_mcp_request_parameter(const kivo::record::RecordTypePtr& model_type) const;
  // A file or raw-bytes type, also inside an optional, list, union or mapping.
  static bool _is_excluded_mcp_request_field(const kivo::record::Type& param_type);
  // Filled by the system at call time: the header record, the raw request, the MCP context, the
  // background tasks and the framework's response types.
  static bool _is_excluded_parameter(const ParamInfo& param);

  // The tool, or none for an ineligible handler.
  std::optional<kivo::mcp::Tool> _create_tool_wrapper(const std::string& name,
                                                      const RouteHandler& handler);
  ToolSignature _process_handler_parameters(const RouteHandler& handler) const;
  // The model without its optional unsupported fields (named "<Model>McpFiltered"), or the
  // model itself when nothing is dropped.
  kivo::record::RecordTypePtr _process_pydantic_model_for_mcp(
      const kivo::record::RecordTypePtr& model_type) const;
  kivo::mcp::ToolResult _call_tool(const std::string& tool_name, const RouteHandler& handler,
                                   const ToolSignature& signature,
                                   const boost::json::object& arguments,
                                   kivo::mcp::CallContext& ctx);

  void _bind_auth_schema_to_verifier();
  std::shared_ptr<auth::KivoTokenVerifier> _get_kivo_token_verifier() const;
  HeaderMap _process_colon_separated_api_key(const HeaderMap& headers) const {
    return process_colon_separated_api_key(headers);
  }
  // The handler's arguments; throws kivo::record::ValidationError for arguments that do not fit.
  CallArgs _transform_to_plugin_handler_argument(const HeaderMap& headers,
                                                 const ToolSignature& signature,
                                                 const RouteHandler& handler,
                                                 const boost::json::object& kwargs,
                                                 const kivo::web::Request& request,
                                                 std::optional<BackgroundTasks>& tasks) const;
  // The tool result: the envelope (an error result for a status of 400 or more), a redirect
  // object, or an error object.
  kivo::mcp::ToolResult _execute_and_process_response(const RouteHandler& handler_func,
                                                      const CallArgs& arguments,
                                                      const std::string& tool_name) const;

  void drain_background_tasks() { tasks_.drain(); }

  std::shared_ptr<kivo::web::App> app;
  std::string mcp_name;
  McpServers mcps;
  McpApps mcp_apps;
  std::shared_ptr<kivo::web::App> oauth_app;
  std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service;

 private:
  void _mount_oauth_routes();
  // The Origin and Host policy of what a browser posts to a route of the OAuth application,
  // whether served at the root or under a plugin's mount (`request.path` inside its
  // application); the 403 answer when the policy refuses it.
  std::optional<kivo::web::Response> _refuse_foreign_oauth_post(
      const kivo::web::Request& request) const;

  FastApiSchemaExtractor _schema_extractor;
  std::shared_ptr<TokenMapper> _token_mapper;
  std::shared_ptr<const KivoHeaderManager> _header_manager;
  std::unique_ptr<const McpOAuthRoutes> _oauth_routes;  // reads mcp_apps
  bool _oauth_resource_route_registered = false;
  // (method, path) of the routes taken from the OAuth application: they answer first, so the
  // proxy routes do not replace them. Every plugin application serves them too.
  std::vector<std::pair<std::string, std::string>> _copied_oauth_routes;
  AfterResponseTasks tasks_;
  OwnedThreads loaders_;  // remote tool registrations; joined first on destruction
};

}  // namespace kivo::handler::mcp
