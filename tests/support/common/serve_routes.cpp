/*
 * Turns route handlers into endpoints of a web App. mount_routes walks a route list and hands each
 * entry to mount_route, which registers a lambda that checks credentials, builds the handler's
 * arguments from the request, calls the wrapped handler and turns its result into a redirect or a
 * JSON answer. Exceptions thrown on that path become error answers inside the lambda.
 */
#include "tests/support/common/serve_routes.h"

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/interface.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/record/errors.h"

namespace kivo::test_support {

namespace json = boost::json;
using namespace kivo::handler;

void mount_route(kivo::web::App& app, const std::string& method, const std::string& path,
                 const RouteHandler& handler,
                 std::shared_ptr<const auth::AuthenticationSchema> check) {
  auto wrapped = wrap_response(handler);
  // A public handler drops the check for this route only: check is this call's own copy of the
  // pointer.
  if (handler->is_public()) check = nullptr;
  app.route(
      method, path, [handler, wrapped, check](kivo::web::Request& req) -> kivo::web::Response {
        try {
          // Inside the try, so that refused credentials are answered by the catch blocks below,
          // like a failure of the handler.
          if (check) check->verify_authenticated(HttpHeaders(req.headers));
          CallArgs args;
          kivo::record::Context ctx;
          for (const ParamInfo& p : handler->params()) {
            switch (p.kind) {
              case ParamKind::Headers:
                args.add(p.name, Arg::of(ExposedDefaultHeaders::from_headers(req.headers)));
                break;
              case ParamKind::RequestModel: {
                boost::system::error_code ec;
                // An empty body counts as {}, so the model's own rules decide whether it is
                // acceptable; text that fails to parse gets the 400.
                json::value body =
                    req.body.empty() ? json::value(json::object()) : json::parse(req.body, ec);
                if (ec) return kivo::web::error_response(400, "body is not JSON");
                args.add(p.name, p.from_json(body, ctx));
                break;
              }
              case ParamKind::PathValue:
                // The value goes in as a JSON string, so 42 in the path reaches from_json as text;
                // a name the path lacks adds no argument.
                if (auto it = req.path_params.find(p.name); it != req.path_params.end())
                  args.add(p.name, p.from_json(json::string(it->second), ctx));
                break;
              case ParamKind::RawRequest:
                args.add(p.name, Arg::ref(static_cast<const kivo::web::Request&>(req)));
                break;
              default:
                break;
            }
          }
          WrappedResponse out = (*wrapped)(args);
          if (out.kind == WrappedResponse::Kind::Redirect)
            return kivo::web::redirect(out.response->header("location").value_or(""),
                                       out.status_code);
          return kivo::web::json_response(out.status_code, out.envelope());
        } catch (const kivo::record::ValidationError& e) {
          // This catch has to stay ahead of the catch-all, which would send validation errors
          // through map_exception instead.
          return kivo::web::json_response(422, json::object{{"detail", e.errors()}});
        } catch (...) {
          auto answer = kivo_core::map_exception(std::current_exception(), "test route");
          auto response = kivo::web::json_response(answer.status, answer.body);
          for (auto& [name, value] : answer.headers) response.set_header(name, value);
          return response;
        }
      });
}

void mount_routes(kivo::web::App& app, const std::string& prefix,
                  const std::vector<RouteEntry>& routes,
                  std::shared_ptr<const auth::AuthenticationSchema> check) {
  for (const auto& route : routes)
    mount_route(app, std::string(method_name(route.method)), prefix + route.path, route.handler,
                check);
}

}  // namespace kivo::test_support
