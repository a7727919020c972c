#pragma once
// The stateless streamable-HTTP transport: one POST endpoint per server, no sessions.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mcp/server.h"
#include "platform/mcp/types.h"
#include "platform/web/app.h"

namespace kivo::mcp {

struct StreamableHttpOptions {
  std::string path = "/mcp";  // "" serves at the application's root
  // Only stateless serving exists: no session ids are minted, none are required.
  bool stateless = true;
  // Origins (e.g. "https://app.example.com") accepted beside the request's own host. A
  // request without Origin is accepted; any other origin is answered 403.
  std::vector<std::string> allowed_origins;
  // Runs after the server's authentication provider and before dispatch; may answer the
  // request itself (e.g. 401).
  std::function<std::optional<web::Response>(web::Request&, CallContext&)> before_dispatch;
};

// The application that serves `server` at `options.path`, with the routes of the server's
// authentication provider. Mount it under a prefix to serve `/<prefix><path>`.
// Throws std::invalid_argument when `options.stateless` is false.
std::shared_ptr<web::App> make_streamable_http_app(std::shared_ptr<Server> server,
                                                   StreamableHttpOptions options = {});

}  // namespace kivo::mcp
