#pragma once
// The route table of one plugin.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_server_plugins/handler/route_handler.h"

namespace kivo::handler {

// HTTP methods supported by the router.
enum class HttpMethod { GET = 1, POST = 2, PUT = 3, PATCH = 4, DELETE = 5, HEAD = 6, OPTIONS = 7 };

// The member's name, "GET" to "OPTIONS".
std::string_view method_name(HttpMethod m);
// The full text form, "HttpMethod.POST".
std::string to_string(HttpMethod m);

// Takes a handler, registers it and gives back the same handler.
using Registrar = std::function<RouteHandler(RouteHandler)>;

struct RouteEntry {
  HttpMethod method;
  std::string path;
  RouteHandler handler;
};

// Handler for plugin routes with support for all HTTP methods.
class Router {
 public:
  Router() = default;

  void add_route(HttpMethod method, const std::string& path, RouteHandler handler);

  Registrar route(std::string path, std::vector<HttpMethod> methods);
  Registrar route(std::string path, HttpMethod method) {
    return route(std::move(path), std::vector{method});
  }
  Registrar get(std::string path) { return route(std::move(path), HttpMethod::GET); }
  Registrar post(std::string path) { return route(std::move(path), HttpMethod::POST); }
  Registrar put(std::string path) { return route(std::move(path), HttpMethod::PUT); }
  Registrar patch(std::string path) { return route(std::move(path), HttpMethod::PATCH); }
  Registrar delete_(std::string path) { return route(std::move(path), HttpMethod::DELETE); }

  // Get all registered routes: grouped by path in order of first registration, and within a
  // path by method in order of first registration. A new sequence at every call.
  std::vector<RouteEntry> get_routes() const;

 private:
  struct PathRoutes {
    std::string path;
    std::vector<std::pair<HttpMethod, RouteHandler>> methods;
  };
  // Filled while the plugin is constructed (a remote plugin: once its tools arrive), then read.
  std::vector<PathRoutes> routes_;
};

// A route as one declaration made it; chained calls set its markers.
class DeclaredRoute {
 public:
  explicit DeclaredRoute(RouteHandler handler) : handler_(std::move(handler)) {}

  // Requires no authentication.
  DeclaredRoute& public_route() {
    handler_->set_marker(MARKER_PUBLIC);
    return *this;
  }
  // Offered over HTTP only, not as an MCP tool.
  DeclaredRoute& exclude_from_mcp() {
    handler_->set_marker(MARKER_EXCLUDE_FROM_MCP);
    return *this;
  }
  // May answer 501 (not supported by the plugin); the description says so.
  DeclaredRoute& may_be_unsupported() {
    handler_->set_marker(MARKER_MAY_BE_UNSUPPORTED);
    return *this;
  }
  // The declared result of a handler whose C++ result is type-erased.
  DeclaredRoute& result_type(TypeRef type) {
    handler_->set_result_type(std::move(type));
    return *this;
  }
  const RouteHandler& handler() const noexcept { return handler_; }

 private:
  RouteHandler handler_;
};

// The routes of one object, one call each: method, path, handler (tool) name, documentation
// text, and the member function with its parameter names; the parameters' kinds come from
// the member's C++ types. Each handler holds `owner`, so the object lives as long as its routes.
//
//   routes.post("/get_team_spend", "get_team_spend", GET_TEAM_SPEND_DOC, &Routes::get_team_spend,
//               {"request", "headers"});
template <class G>
class RouteTable {
 public:
  RouteTable(Router& router, std::shared_ptr<G> owner)
      : router_(router), owner_(std::move(owner)) {}

  template <class M>
  DeclaredRoute add(HttpMethod method, const std::string& path, std::string name, std::string doc,
                    M member, std::vector<Param> params) {
    auto handler =
        make_route_handler(std::move(name), owner_, member, std::move(params), std::move(doc));
    router_.add_route(method, path, handler);
    return DeclaredRoute(std::move(handler));
  }
  template <class M>
  DeclaredRoute get(const std::string& path, std::string name, std::string doc, M member,
                    std::vector<Param> params) {
    return add(HttpMethod::GET, path, std::move(name), std::move(doc), member, std::move(params));
  }
  template <class M>
  DeclaredRoute post(const std::string& path, std::string name, std::string doc, M member,
                     std::vector<Param> params) {
    return add(HttpMethod::POST, path, std::move(name), std::move(doc), member, std::move(params));
  }
  template <class M>
  DeclaredRoute put(const std::string& path, std::string name, std::string doc, M member,
                    std::vector<Param> params) {
    return add(HttpMethod::PUT, path, std::move(name), std::move(doc), member, std::move(params));
  }
  template <class M>
  DeclaredRoute patch(const std::string& path, std::string name, std::string doc, M member,
                      std::vector<Param> params) {
    return add(HttpMethod::PATCH, path, std::move(name), std::move(doc), member, std::move(params));
  }
  template <class M>
  DeclaredRoute delete_(const std::string& path, std::string name, std::string doc, M member,
                        std::vector<Param> params) {
    return add(HttpMethod::DELETE, path, std::move(name), std::move(doc), member,
               std::move(params));
  }

 private:
  Router& router_;
  std::shared_ptr<G> owner_;
};

// Makes a G from `args`, declares its routes on `router` with G::declare_routes(RouteTable<G>&)
// and gives it back; the route table keeps it alive.
template <class G, class... A>
std::shared_ptr<G> make_route_group(Router& router, A&&... args) {
  auto owner = std::make_shared<G>(std::forward<A>(args)...);
  RouteTable<G> table(router, owner);
  G::declare_routes(table);
  return owner;
}

// The table of an object that outlives its router (a plugin declaring its own routes).
template <class G>
RouteTable<G> own_routes(Router& router, G* self) {
  return RouteTable<G>(router, std::shared_ptr<G>(std::shared_ptr<G>{}, self));
}

}  // namespace kivo::handler
