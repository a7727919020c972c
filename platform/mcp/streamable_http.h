#pragma once
// The stateless streamable-HTTP transport: one POST endpoint per server, no sessions.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/mcp/in_flight.h"
#include "platform/mcp/origin_policy.h"
#include "platform/mcp/server.h"
#include "platform/mcp/types.h"
#include "platform/web/app.h"

namespace kivo::mcp {

// Messages one batch may hold; a larger batch is refused whole (-32600) and nothing in it runs.
inline constexpr std::size_t MAX_BATCH_MESSAGES = 100;
// The time one batch may take, as one request: its members run one after another, and those
// not begun when it has passed are answered with REQUEST_TIMEOUT instead of running.
inline constexpr std::chrono::milliseconds BATCH_TIME{60'000};

struct StreamableHttpOptions {
  std::string path = "/mcp";  // "" serves at the application's root
  // Only stateless serving exists: no session ids are minted, none are required.
  bool stateless = true;
  // The pages and host names accepted; a request it refuses is answered 403.
  OriginPolicy origin_policy;
  // Runs after the server's authentication provider and before dispatch; may answer the
  // request itself (e.g. 401).
  std::function<std::optional<web::Response>(web::Request&, CallContext&)> before_dispatch;
  // The tools/call requests in flight, which their caller's notifications/cancelled ends; one
  // of the application's own when none is given.
  std::shared_ptr<InFlightCalls> calls;
  std::size_t max_batch_messages = MAX_BATCH_MESSAGES;
  std::chrono::milliseconds batch_time = BATCH_TIME;
};

// The application that serves `server` at `options.path`, with the routes of the server's
// authentication provider. Mount it under a prefix to serve `/<prefix><path>`.
// Throws std::invalid_argument when `options.stateless` is false.
std::shared_ptr<web::App> make_streamable_http_app(std::shared_ptr<Server> server,
                                                   StreamableHttpOptions options = {});

}  // namespace kivo::mcp
