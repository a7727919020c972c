#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/common/remote/plugin.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/mcp/auth/auth_tool.h"
#include "kivo_server_plugins/handler/mcp/tool_result.h"
#include "kivo_server_plugins/handler/mcp/tool_schema.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/plugin.h"
#include "platform/mcp/auth.h"
#include "platform/mcp/oauth/provider.h"
#include "platform/record/errors.h"

namespace kivo::handler::mcp {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::common::remote::RemoteServerPlugin;

const std::vector<std::string> McpFastApiHandler::excluded_endpoints{
    "integrations", "integration-exists", "success-authorize-callback"};

namespace {

constexpr const char* STREAMED_ANSWER =
    "Request is correct and response is fetched, but we do not know how to handle it.";

// Simple names of the parameter types the system fills in itself.
const std::vector<std::string>& excluded_types() {
  static const std::vector<std::string> names{
      "ExposedDefaultHeaders", "Request",           "Response",        "JSONResponse",
      "RedirectResponse",      "StreamingResponse", "BackgroundTasks", "Context"};
  return names;
}

std::mutex factory_mutex;
McpFastApiHandler::TokenMapperFactory& factory_slot() {
  static McpFastApiHandler::TokenMapperFactory factory;  // guarded by factory_mutex
  return factory;
}

std::string error_text(const std::exception& e) {
  if (const auto* k = dynamic_cast<const kivo_core::KivoException*>(&e)) return k->message();
  // A transport failure's own text may name the outside service's address.
  if (const auto* failure = dynamic_cast<const kivo::http::HttpError*>(&e))
    return kivo::http::upstream_failure(*failure).message;
  return e.what();
}

kivo::mcp::ToolResult error_result(const std::string& text) {
  kivo::mcp::ToolResult result = kivo::mcp::ToolResult::from_json(json::object{{"error", text}});
  result.is_error = true;
  return result;
}

// The first segment of a route path, leading and trailing slashes ignored.
std::string first_segment(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(0, path.find('/')));
}

std::vector<RouteEntry> routes_of(kivo_core::Plugin& plugin, const Router& router) {
  if (auto* remote = dynamic_cast<RemoteServerPlugin*>(&plugin)) return remote->get_routes();
  return router.get_routes();
}

bool is_composite(rec::Kind kind) {
  return kind == rec::Kind::optional || kind == rec::Kind::union_ || kind == rec::Kind::list ||
         kind == rec::Kind::mapping;
}

// Walks request models through their fields; `visiting` holds the models on the current path.
bool has_required_unsupported(const rec::RecordTypePtr& model,
                              std::vector<const rec::RecordType*>& visiting) {
  if (std::find(visiting.begin(), visiting.end(), model.get()) != visiting.end())
    throw std::invalid_argument("Request model " + model->name + " refers back to itself");
  visiting.push_back(model.get());
  for (const rec::FieldDesc& field : model->fields) {
    const rec::Type& t = field.type;
    if (!t) continue;
    if (field.required() && McpFastApiHandler::_is_excluded_mcp_request_field(t)) return true;
    if (t->kind() == rec::Kind::record && has_required_unsupported(t->record(), visiting))
      return true;
    if (is_composite(t->kind())) {
      for (const rec::Type& member : t->members())
        if (member && member->kind() == rec::Kind::record &&
            has_required_unsupported(member->record(), visiting))
          return true;
    }
  }
  visiting.pop_back();
  return false;
}

std::string describe(const WrappedResponse& response) {
  switch (response.kind) {
    case WrappedResponse::Kind::Envelope:
      return "JSONResponse status " + std::to_string(response.status_code);
    case WrappedResponse::Kind::Redirect:
      return "RedirectResponse status " + std::to_string(response.status_code);
    case WrappedResponse::Kind::Streamed:
      return "StreamingResponse status " + std::to_string(response.status_code);
  }
  return "response";
}

// What the MCP endpoint refuses from the head alone, answered before a body is read: a
// request that fails bearer authentication once the provider's own rewrites ran. The endpoint
// checks origin and method first, so requests with an Origin header or another method are left to
// it.
kivo::web::HeadCheck mcp_head_check(const std::shared_ptr<kivo::mcp::AuthProvider>& provider) {
  auto bearer = std::dynamic_pointer_cast<kivo::mcp::BearerAuthProvider>(provider);
  if (!bearer) return nullptr;
  std::vector<kivo::web::Middleware> rewrites;
  if (auto proxy = std::dynamic_pointer_cast<kivo::mcp::oauth::OAuthProxy>(provider))
    rewrites = proxy->get_middleware();
  return [bearer, rewrites](const kivo::web::Request& head) -> std::optional<kivo::web::Response> {
    if (head.method != "POST" || head.header("origin")) return std::nullopt;
    kivo::web::Request request = head;
    for (const kivo::web::Middleware& rewrite : rewrites)
      if (rewrite(request)) return std::nullopt;  // answered there: left to the full request
    // A token is checked here too (again by the full request when it passes), so a refused
    // caller's body is never read.
    kivo::mcp::CallContext ctx(request);
    return bearer->authenticate(request, ctx);
  };
}

}  // namespace

void McpFastApiHandler::set_token_mapper_factory(TokenMapperFactory factory) {
  std::lock_guard lock(factory_mutex);
  factory_slot() = std::move(factory);
}

McpFastApiHandler::McpFastApiHandler(
    std::shared_ptr<kivo::web::App> app_, McpServers mcps_, McpApps mcp_apps_,
    std::shared_ptr<kivo::web::App> oauth_app_, std::string base_api_prefix,
    std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> authentication_schema,
    std::shared_ptr<kivo_core::CacheService> cache_service, std::string mcp_name_,
    std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service_)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema)),
      app(std::move(app_)),
      mcp_name(std::move(mcp_name_)),
      mcps(std::move(mcps_)),
      mcp_apps(std::move(mcp_apps_)),
      oauth_app(std::move(oauth_app_)),
      verify_token_service(std::move(verify_token_service_)) {
  if (!app) throw std::invalid_argument("McpFastApiHandler needs a web application");
  TokenMapperFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    factory = factory_slot();
  }
  if (factory) _token_mapper = factory(std::move(cache_service));
  _header_manager = std::make_shared<const KivoHeaderManager>(_token_mapper);
  const std::string public_url = kivo_core::process_settings()->get_string("KIVO_API_URL", "");
  _oauth_routes = std::make_unique<const McpOAuthRoutes>(
      mcp_apps, !public_url.empty() ? public_url : std::string(DEFAULT_KIVO_API_URL),
      served_origin_policy());
  if (oauth_app) _mount_oauth_routes();
  _bind_auth_schema_to_verifier();
}

void McpFastApiHandler::_mount_oauth_routes() {
  spdlog::info("Adding centralized OAuth routes at root level");
  // A web::App lists no routes: the provider names those it installed on the OAuth application,
  // and each is served at the root by that application.
  std::shared_ptr<kivo::mcp::oauth::OAuthProxy> provider;
  for (const auto& [name, server] : mcps) {
    if ((provider =
             std::dynamic_pointer_cast<kivo::mcp::oauth::OAuthProxy>(server->auth_provider())))
      break;
  }
  if (!provider) {
    spdlog::error("Cannot extract routes from oauth_app. Structure: {}",
                  kivo_core::demangled_type_name(typeid(*oauth_app)));
    spdlog::error("Available attributes: []");
    return;
  }
  for (const auto& route : provider->routes("")) {
    if (route.path.starts_with("/.well-known/oauth-protected-resource")) {
      spdlog::info("Skipping OAuth route {} to allow custom MCP metadata", route.path);
      continue;
    }
    std::string methods;
    try {
      for (const std::string& method : route.methods) {
        app->route(method, route.path, [this, oauth = oauth_app](kivo::web::Request& r) {
          if (std::optional<kivo::web::Response> refused = _refuse_foreign_oauth_post(r))
            return *refused;
          return oauth->dispatch(r);
        });
        _copied_oauth_routes.emplace_back(method, route.path);
        methods += (methods.empty() ? "" : ", ") + method;
      }
      spdlog::info("Added OAuth route: {{{}}} {}", methods, route.path);
    } catch (const std::exception& e) {
      spdlog::error("Failed to add route {}: {}", route.path, e.what());
    }
  }
}

std::optional<kivo::web::Response> McpFastApiHandler::_refuse_foreign_oauth_post(
    const kivo::web::Request& request) const {
  // What a browser posts (consent, sign-in forms) is checked like the MCP endpoint.
  if (request.method != "POST" ||
      std::find(_copied_oauth_routes.begin(), _copied_oauth_routes.end(),
                std::pair<std::string, std::string>("POST", request.path)) ==
          _copied_oauth_routes.end())
    return std::nullopt;
  return _oauth_routes->refuse_foreign(request);
}

void McpFastApiHandler::initialize_plugin(McpFastApiHandler* instance, kivo_core::Plugin& plugin) {
  if (instance) instance->initialize_mcp(plugin);
}

void McpFastApiHandler::_setup_mcp(kivo::web::App& target, kivo_core::Plugin& plugin) {
  spdlog::info("Setting up MCP for plugin {}: /{}/mcp", plugin.name, plugin.name);
  const auto* mcp_app = mcp_apps.find(plugin.name);
  if (!mcp_app) throw std::out_of_range("No MCP application for plugin " + plugin.name);
  // The plugin's application serves the OAuth routes under its mount as well.
  if (!_copied_oauth_routes.empty()) {
    (*mcp_app)->before([this](kivo::web::Request& r) { return _refuse_foreign_oauth_post(r); });
  }
  target.mount("/" + plugin.name, *mcp_app);
  if (const auto* server = mcps.find(plugin.name)) {
    if (kivo::web::HeadCheck check = mcp_head_check((*server)->auth_provider()))
      target.check_before_body("/" + plugin.name + "/mcp", std::move(check));
  }
  if (!_oauth_resource_route_registered) {
    target.route("GET", "/.well-known/oauth-protected-resource/{resource_path:path}",
                 [this](kivo::web::Request& r) {
                   return _oauth_routes->_handle_oauth_protected_resource(
                       r, r.path_params["resource_path"]);
                 });
    _oauth_resource_route_registered = true;
  }
  for (const char* path : {"/consent/submit", "/authorize", "/token", "/callback"}) {
    // Registering a path again would replace the OAuth route copied there, which answers first.
    if (std::find(_copied_oauth_routes.begin(), _copied_oauth_routes.end(),
                  std::pair<std::string, std::string>("POST", path)) != _copied_oauth_routes.end())
      continue;
    target.route("POST", path,
                 [this](kivo::web::Request& r) { return _oauth_routes->_handle_proxy_routes(r); });
  }
  if (dynamic_cast<RemoteServerPlugin*>(&plugin)) {
    _create_tools_remote(plugin);
  } else {
    _create_tools(plugin);
  }
}

void McpFastApiHandler::_create_tools_remote(kivo_core::Plugin& plugin) {
  auto* remote = dynamic_cast<RemoteServerPlugin*>(&plugin);
  if (!remote) throw std::invalid_argument("Plugin " + plugin.name + " is not a remote plugin");
  loaders_.start([this, remote] {
    try {
      if (!remote->ensure_tools_loaded()) {
        spdlog::error("Failed to load tools for {}", remote->name);
        return;
      }
      _create_tools(*remote);
    } catch (const std::exception& e) {
      spdlog::error("Failed to create the tools of {}: {}", remote->name, e.what());
    }
  });
}

void McpFastApiHandler::_create_tools(kivo_core::Plugin& plugin) {
  std::shared_ptr<Router> router = router_of(plugin);
  if (!router) return;
  const auto* server = mcps.find(plugin.name);
  if (!server) throw std::out_of_range("No MCP server for plugin " + plugin.name);
  if (dynamic_cast<kivo::common::IntegrationOperations*>(&plugin))
    auth::initialize_authentication_tool(**server, plugin, _token_mapper);
  for (const RouteEntry& route : routes_of(plugin, *router)) {
    const std::string segment = first_segment(route.path);
    if (std::find(excluded_endpoints.begin(), excluded_endpoints.end(), segment) !=
        excluded_endpoints.end())
      continue;
    const std::string tool_name = plugin.name + "_" + route.handler->name();
    try {
      std::optional<kivo::mcp::Tool> tool = _create_tool_wrapper(tool_name, route.handler);
      if (!tool) {
        spdlog::info("Skipping handler {} from MCP - not compatible", route.handler->name());
        continue;
      }
      (*server)->add_tool(std::move(*tool));
      spdlog::info("Registered tool: {}", tool_name);
    } catch (const std::exception& e) {
      spdlog::error("Failed to create tool {}: {}", tool_name, e.what());
    }
  }
}

bool McpFastApiHandler::_is_invalid_mcp_tool(const RouteHandler& handler) const {
  if (_has_unsupported_mcp_request_parameters(handler)) return true;
  return handler->is_excluded_from_mcp();
}

bool McpFastApiHandler::_has_unsupported_mcp_request_parameters(const RouteHandler& handler) const {
  for (const ParamInfo& p : handler->params()) {
    if (_is_excluded_parameter(p)) continue;
    if (!p.type || p.type->kind != TypeKind::TypedRecord || !p.type->record)
      throw std::invalid_argument("Parameter '" + p.name + "' of " + handler->name() +
                                  " is not a request model");
    if (_check_mcp_request_parameter(p.type->record)) return true;
  }
  return false;
}

bool McpFastApiHandler::_check_mcp_request_parameter(const rec::RecordTypePtr& model_type) const {
  std::vector<const rec::RecordType*> visiting;
  return has_required_unsupported(model_type, visiting);
}

bool McpFastApiHandler::_is_excluded_mcp_request_field(const rec::Type& param_type) {
  if (!param_type) return false;
  switch (param_type->kind()) {
    case rec::Kind::input_file:
    case rec::Kind::bytes:
    case rec::Kind::opaque:
      return true;
    case rec::Kind::optional:
    case rec::Kind::union_:
    case rec::Kind::list:
    case rec::Kind::mapping:
      return std::any_of(param_type->members().begin(), param_type->members().end(),
                         [](const rec::Type& m) { return _is_excluded_mcp_request_field(m); });
    default:
      return false;
  }
}

bool McpFastApiHandler::_is_excluded_parameter(const ParamInfo& param) {
  switch (param.kind) {
    case ParamKind::Headers:
    case ParamKind::RawRequest:
    case ParamKind::McpContext:
    case ParamKind::BackgroundTasks:
      return true;
    default:
      break;
  }
  if (!param.type || param.type->kind == TypeKind::Union || param.type->kind == TypeKind::List)
    return false;
  const auto& names = excluded_types();
  return std::find(names.begin(), names.end(), param.type->name) != names.end();
}

rec::RecordTypePtr McpFastApiHandler::_process_pydantic_model_for_mcp(
    const rec::RecordTypePtr& model_type) const {
  std::vector<std::string> drop;
  for (const rec::FieldDesc& field : model_type->fields)
    if (!field.required() && _is_excluded_mcp_request_field(field.type)) drop.push_back(field.name);
  if (drop.empty()) return model_type;
  return model_type->without(model_type->name + "McpFiltered", drop);
}

ToolSignature McpFastApiHandler::_process_handler_parameters(const RouteHandler& handler) const {
  ToolSignature signature;
  json::object properties;
  json::array required;
  json::object defs;
  for (const ParamInfo& p : handler->params()) {
    if (_is_excluded_parameter(p)) continue;
    rec::RecordTypePtr offered = _process_pydantic_model_for_mcp(p.type->record);
    ToolSignature::Visible visible{&p, offered, {}};
    for (const rec::FieldDesc& field : p.type->record->fields)
      if (!offered->find(field.name)) visible.dropped_fields.push_back(field.wire_name());
    json::object property{{"$ref", add_model_definition(defs, *offered)}};
    if (p.default_value) property["default"] = *p.default_value;
    properties[p.name] = std::move(property);
    if (!p.has_default) required.emplace_back(p.name);
    signature.visible.push_back(std::move(visible));
  }
  json::object input{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) input["required"] = std::move(required);
  if (!defs.empty()) input["$defs"] = std::move(defs);
  strip_non_standard_keywords(input);
  signature.input_schema = std::move(input);
  return signature;
}

std::optional<kivo::mcp::Tool> McpFastApiHandler::_create_tool_wrapper(
    const std::string& name, const RouteHandler& handler) {
  if (_is_invalid_mcp_tool(handler)) return std::nullopt;
  auto signature = std::make_shared<const ToolSignature>(_process_handler_parameters(handler));
  kivo::mcp::Tool tool;
  tool.name = name;
  tool.description = handler->doc();
  tool.input_schema = signature->input_schema;
  tool.handler = [this, name, handler, signature](const json::object& arguments,
                                                  kivo::mcp::CallContext& ctx) {
    return _call_tool(name, handler, *signature, arguments, ctx);
  };
  return tool;
}

kivo::mcp::ToolResult McpFastApiHandler::_call_tool(const std::string& tool_name,
                                                    const RouteHandler& handler,
                                                    const ToolSignature& signature,
                                                    const json::object& arguments,
                                                    kivo::mcp::CallContext& ctx) {
  kivo::mcp::AccessToken* access_token = ctx.access_token ? &*ctx.access_token : nullptr;
  HeaderMap headers = _header_manager->ensure_headers(ctx.request.headers, access_token, &ctx);
  // When the transport's check let this key in, the request's caller says so: nothing is asked
  // again. Headers minted for an OAuth session are checked here first.
  if (authentication_schema && !handler->is_public())
    authentication_schema->verify_authenticated(HttpHeaders::view_of(headers));

  std::optional<BackgroundTasks> tasks;
  CallArgs args;
  try {
    args = _transform_to_plugin_handler_argument(headers, signature, handler, arguments,
                                                 ctx.request, tasks);
  } catch (const rec::ValidationError& e) {
    return error_result(e.what());
  }
  std::string names;
  for (const auto& [name, arg] : args.named) names += (names.empty() ? "'" : ", '") + name + "'";
  try {
    spdlog::info("Executing handler {} with params: [{}]", tool_name, names);
    kivo::mcp::ToolResult result = _execute_and_process_response(handler, args, tool_name);
    if (tasks) tasks_.submit(*tasks);
    return result;
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    spdlog::info("Error executing handler {}: {}", tool_name, text);
    kivo::mcp::ToolResult result = error_result(text);
    const auto* kivo_error = dynamic_cast<const kivo_core::KivoException*>(&e);
    if (const json::object* extra = kivo_error ? kivo_error->extra_info() : nullptr) {
      json::object body{{"error", text}};  // the extra members beside "error", as over HTTP
      for (const auto& member : *extra)
        if (member.key() != "error") body[member.key()] = member.value();
      result = kivo::mcp::ToolResult::from_json(body);
      result.is_error = true;
    }
    return result;
  }
}

CallArgs McpFastApiHandler::_transform_to_plugin_handler_argument(
    const HeaderMap& headers, const ToolSignature& signature, const RouteHandler& handler,
    const json::object& kwargs, const kivo::web::Request& request,
    std::optional<BackgroundTasks>& tasks) const {
  CallArgs args;
  for (const ParamInfo& p : handler->params()) {
    switch (p.kind) {
      case ParamKind::McpContext:
        continue;
      case ParamKind::BackgroundTasks:
        tasks.emplace();
        args.add(p.name, Arg::of(*tasks));
        continue;
      case ParamKind::Headers:
        args.add(p.name, Arg::of(ExposedDefaultHeaders::from_headers(headers)));
        continue;
      case ParamKind::RawRequest:
        args.add(p.name, Arg::ref(request));
        continue;
      default:
        break;
    }
    auto visible = std::find_if(signature.visible.begin(), signature.visible.end(),
                                [&](const ToolSignature::Visible& v) { return v.param == &p; });
    if (visible == signature.visible.end() || !p.from_json) continue;
    const json::value* given = kwargs.if_contains(p.name);
    if (!given) {
      if (p.has_default) continue;
      throw rec::ValidationError(
          visible->model->name, json::array{json::object{{"type", "missing"},
                                                         {"loc", json::array{json::string(p.name)}},
                                                         {"msg", "Field required"},
                                                         {"input", kwargs}}});
    }
    json::value input = *given;
    // Fields left out of the tool's schema take their defaults.
    if (json::object* fields = input.if_object())
      for (const std::string& dropped : visible->dropped_fields) fields->erase(dropped);
    rec::Context ctx;
    args.add(p.name, p.from_json(input, ctx));
  }
  return args;
}

kivo::mcp::ToolResult McpFastApiHandler::_execute_and_process_response(
    const RouteHandler& handler_func, const CallArgs& arguments,
    const std::string& tool_name) const {
  try {
    auto wrapper = _wrap_response(handler_func);
    WrappedResponse response = (*wrapper)(arguments);
    // The body may hold tokens or mail: only its kind and status are logged.
    spdlog::info("Response from handler {}: {}", tool_name, describe(response));
    switch (response.kind) {
      case WrappedResponse::Kind::Envelope: {
        kivo::mcp::ToolResult result = tool_result(std::move(response).envelope());
        if (response.status_code >= 400) result.is_error = true;
        return result;
      }
      case WrappedResponse::Kind::Redirect:
        return kivo::mcp::ToolResult::from_json(
            json::object{{"redirect", response.response->header("location").value_or("")},
                         {"status", response.status_code}});
      case WrappedResponse::Kind::Streamed:
        return error_result(STREAMED_ANSWER);
    }
    return error_result(STREAMED_ANSWER);
  } catch (const std::exception& e) {
    spdlog::info("Error in _execute_and_process_response: {}", error_text(e));
    throw;
  }
}

void McpFastApiHandler::_bind_auth_schema_to_verifier() {
  std::shared_ptr<auth::KivoTokenVerifier> verifier = _get_kivo_token_verifier();
  if (!verifier) return;
  if (authentication_schema) verifier->set_authentication_schema(authentication_schema);
  if (verify_token_service) verifier->set_verify_token_service(verify_token_service);
}

std::shared_ptr<auth::KivoTokenVerifier> McpFastApiHandler::_get_kivo_token_verifier() const {
  for (const auto& [name, server] : mcps) {
    const auto* bearer =
        dynamic_cast<const kivo::mcp::BearerAuthProvider*>(server->auth_provider().get());
    if (!bearer) continue;
    if (auto verifier = std::dynamic_pointer_cast<auth::KivoTokenVerifier>(bearer->verifier()))
      return verifier;
  }
  return nullptr;
}

}  // namespace kivo::handler::mcp
