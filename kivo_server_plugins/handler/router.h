#pragma once
// The route table of one plugin.
#include <functional>
#include <initializer_list>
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
  Registrar route(std::string path, HttpMethod method) { return route(std::move(path), std::vector{method}); }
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
  std::vector<PathRoutes> _routes;
};

}  // namespace kivo::handler
