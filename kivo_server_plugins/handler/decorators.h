#pragma once
// Route markers read by the serving handlers.
#include "kivo_server_plugins/handler/route_handler.h"

namespace kivo::handler {

// Marks an endpoint as an endpoint that requires no authentication.
inline RouteHandler public_route(RouteHandler func) {
  func->set_marker(MARKER_PUBLIC);
  return func;
}

// Marks an endpoint as an endpoint that should be excluded from MCP.
inline RouteHandler exclude_from_mcp(RouteHandler func) {
  func->set_marker(MARKER_EXCLUDE_FROM_MCP);
  return func;
}

}  // namespace kivo::handler
