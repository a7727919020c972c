#pragma once
// The HTTP serving handler: every route of a plugin's Router becomes an endpoint of the web
// application at base_api_prefix + plugin name + route path.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/fastapi_schema.h"
#include "kivo_server_plugins/handler/fastapi_tasks.h"
#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/openapi.h"
#include "platform/web/app.h"

namespace kivo::handler {

// Converts a handler's wrapped answer into the web server's response.
kivo::web::Response to_web_response(WrappedResponse&& answer);

// Parses a JSON request body; a malformed one is a validation error of the body.
boost::json::value parse_json_body(std::string_view body);

// Whether a record field of this type is received as an uploaded file: the file type itself, a
// list of it, or a union (an optional included) with such a member.
bool _is_contain_input_file(const kivo::record::Type& params);

class FastApiHttpHandler : public HttpHandler {
 public:
  explicit FastApiHttpHandler(
      std::shared_ptr<kivo::web::App> app, std::string base_api_prefix = "/api",
      std::shared_ptr<const auth::AuthenticationSchema> authentication_schema = nullptr);
  // Waits for remote plugins' background registrations and the after-answer tasks.
  ~FastApiHttpHandler() override = default;

  // A remote plugin also gets a background registration once its tool list has loaded.
  static void initialize_plugin(FastApiHttpHandler* instance, kivo_core::Plugin& plugin);
  void initialize_plugin(kivo_core::Plugin& plugin) override { initialize_plugin(this, plugin); }

  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override;
  const SchemaExtractor& get_schema_extractor() const override { return _schema_extractor; }

  // One endpoint at exactly `path`: header conversion, the API-key check unless the handler is
  // public, parameter binding, the response wrapper. It is documented in the API description
  // under the tag of `group` (the plugin's name).
  void add_endpoint(HttpMethod method, const std::string& path, const RouteHandler& handler,
                    std::string_view group = {});

  // The documented success answer for a declared result type; none without one, or when it
  // cannot be described (logged).
  std::optional<boost::json::object> _create_response_model(const TypeRef& return_type_hints);

  // Identifies the caller's user from its headers, throwing (401) when a caller that needs one
  // names none. Endpoints that take the caller's headers run it before they answer that a
  // parameter is refused, so such a caller learns nothing about the route's body first.
  using UserCheck = std::function<void(const ExposedDefaultHeaders&)>;
  void set_user_check(UserCheck check) { user_check_ = std::move(check); }

  // Every endpoint registered so far.
  const std::shared_ptr<ApiDescription>& api_description() const { return api_description_; }

  // Blocks until every after-answer task submitted so far has run.
  void drain_background_tasks() { tasks_.drain(); }

 private:
  void register_routes(const std::string& prefix, const std::vector<RouteEntry>& routes);
  void _create_tools_remote(kivo_core::Plugin& plugin);

  std::shared_ptr<kivo::web::App> _app;
  FastApiSchemaExtractor _schema_extractor;
  std::shared_ptr<ApiDescription> api_description_ = std::make_shared<ApiDescription>();
  AfterResponseTasks tasks_;
  UserCheck user_check_;  // set before the plugins' routes are added
  OwnedThreads loaders_;  // remote registrations; joined first on destruction
};

}  // namespace kivo::handler
