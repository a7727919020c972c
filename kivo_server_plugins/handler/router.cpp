/*
 * Keeps a plugin's routes as a list of paths, each with its own method-to-handler list, which
 * registrars fill and get_routes flattens into copies.
 */
#include "kivo_server_plugins/handler/router.h"

namespace kivo::handler {

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::GET:
      return "GET";
    case HttpMethod::POST:
      return "POST";
    case HttpMethod::PUT:
      return "PUT";
    case HttpMethod::PATCH:
      return "PATCH";
    case HttpMethod::DELETE:
      return "DELETE";
    case HttpMethod::HEAD:
      return "HEAD";
    case HttpMethod::OPTIONS:
      return "OPTIONS";
  }
  // Reached only by a value outside the enumerators, such as a cast 0.
  return "GET";
}

std::string to_string(HttpMethod m) { return "HttpMethod." + std::string(method_name(m)); }

// Registering the same method and path again replaces the handler in place, so the route keeps its
// original position in get_routes.
void Router::add_route(HttpMethod method, const std::string& path, RouteHandler handler) {
  PathRoutes* entry = nullptr;
  for (auto& p : routes_) {
    if (p.path == path) {
      entry = &p;
      break;
    }
  }
  if (!entry) entry = &routes_.emplace_back(PathRoutes{path, {}});
  for (auto& [m, h] : entry->methods) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  entry->methods.emplace_back(method, std::move(handler));
}

Registrar Router::route(std::string path, std::vector<HttpMethod> methods) {
  // The registrar captures this router by address, so it must not be called after the router is
  // destroyed or moved.
  return [this, path = std::move(path), methods = std::move(methods)](RouteHandler handler) {
    for (HttpMethod m : methods) add_route(m, path, handler);
    return handler;
  };
}

std::vector<RouteEntry> Router::get_routes() const {
  std::vector<RouteEntry> out;
  for (const auto& p : routes_)
    for (const auto& [m, h] : p.methods) out.push_back(RouteEntry{m, p.path, h});
  return out;
}

}  // namespace kivo::handler
