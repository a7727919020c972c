#pragma once
// The handler base that the host calls for every plugin, and the response wrapper.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/auth/schema.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/handler/schema.h"
#include "platform/kivo_core/plugin.h"

namespace kivo::handler {

// Plugins served through an HttpHandler keep their route table here (null: none). The router
// is taken once from the injected services when the plugin is constructed.
struct PluginRouter {
  std::shared_ptr<Router> router;
};

// The plugin's route table, or null when the plugin has none.
std::shared_ptr<Router> router_of(const kivo_core::Plugin& plugin);

// A handler run through the response wrapper. It carries the handler's identity: its name,
// documentation text, parameters, result type and markers are those of handler().
class WrappedHandler {
 public:
  explicit WrappedHandler(RouteHandler handler) : handler_(std::move(handler)) {}

  const RouteHandler& handler() const noexcept { return handler_; }
  const std::string& name() const { return handler_->name(); }
  const std::string& doc() const { return handler_->doc(); }
  const std::vector<ParamInfo>& params() const { return handler_->params(); }
  const TypeRef& result_type() const { return handler_->result_type(); }
  bool marker(std::string_view name) const { return handler_->marker(name); }

  // Runs the handler with exactly these arguments and shapes its result. Nothing is caught:
  // failures of the handler, the conversions and the filters reach the caller unchanged (a
  // filter's refusal of a field value is a std::invalid_argument, a caller error).
  WrappedResponse operator()(const CallArgs& args) const;

 private:
  RouteHandler handler_;
};

// The response wrapper of `handler`; runs nothing of it.
std::shared_ptr<const WrappedHandler> wrap_response(RouteHandler handler);

// The host's field selection (kivo_core::filter_json) on data the caller gives up: the same
// result, made by moving the kept values instead of copying them. The result is built in
// `sp`, or in the data's own storage.
boost::json::value select_fields(boost::json::value&& data, const std::vector<std::string>& paths);
boost::json::value select_fields(boost::json::value&& data, const std::vector<std::string>& paths,
                                 const boost::json::storage_ptr& sp);

// Shapes one handler result as the wrapper does, with the request model's response fields and
// filters (absent: none).
WrappedResponse shape_response(HandlerResult result, const BaseRequestModel* request_model);

class HttpHandler : public kivo_core::PluginHandler {
 public:
  explicit HttpHandler(
      std::string base_api_prefix = "/api",
      std::shared_ptr<const auth::AuthenticationSchema> authentication_schema = nullptr);

  // Put in front of a plugin's name in every route URL by plain concatenation.
  std::string base_api_prefix;
  // The inbound check of every route whose handler is not marked public; null: none.
  std::shared_ptr<const auth::AuthenticationSchema> authentication_schema;

  // One factory: every plugin receives a new, empty Router.
  static kivo_core::ServiceBundle create_injections(const HttpHandler* instance);
  kivo_core::ServiceBundle create_injections() override { return create_injections(this); }

  // Hands the plugin's name and router to handle_routing; a null instance does nothing.
  static void initialize_plugin(HttpHandler* instance, kivo_core::Plugin& plugin);
  void initialize_plugin(kivo_core::Plugin& plugin) override { initialize_plugin(this, plugin); }

  virtual const SchemaExtractor& get_schema_extractor() const = 0;
  virtual void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) = 0;

  std::shared_ptr<RedirectResponse> redirect(const std::string& url, int status_code = 302) const;

  // Every route of the plugin with its schemas; empty when the plugin has no router.
  boost::json::array get_plugin_routes(const kivo_core::Plugin& plugin) const;
  boost::json::array get_plugin_routes(const std::string& name,
                                       const std::shared_ptr<Router>& router) const;

  std::shared_ptr<const WrappedHandler> _wrap_response(RouteHandler handler) const {
    return wrap_response(std::move(handler));
  }
};

}  // namespace kivo::handler
