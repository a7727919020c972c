#pragma once
// HTTP/1.1 server: I/O threads for the network; each request's handler runs in a fiber on
// its connection's I/O thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/web/app.h"

namespace kivo::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;   // 0: an ephemeral port, see Server::port()
  unsigned io_threads = 0;  // 0: one per core (plus one that accepts)
  // Requests in progress (header read to answer sent); one more is answered 503 at once.
  unsigned max_concurrent_requests = 4096;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // Request body bytes held at once over all connections; a new body beyond it gets 503.
  std::size_t max_body_bytes_in_flight = std::size_t(256) << 20;
  // Answer bytes waiting to be sent over all connections; past it the connections whose answers
  // have waited longest for their reader to take bytes are closed. Shared bodies
  // (Response::shared_body) are not counted.
  std::size_t max_answer_bytes_in_flight = std::size_t(256) << 20;
  // Connections of one peer address whose request head is unfinished (sent in part; one that
  // has sent nothing is not counted). A new connection from a peer that has as many is closed at
  // once when its own head is unfinished once what has come is read; a whole request is served.
  unsigned max_unfinished_heads_per_peer = 32;
  // One info line per request (method, path, status, duration, client). Answers of 500 and
  // above are logged with their reason either way.
  bool access_log = true;
  std::chrono::milliseconds header_timeout{10'000};  // first byte to end of the header
  std::chrono::milliseconds body_timeout{60'000};    // per body read and per response write
  std::chrono::milliseconds idle_timeout{30'000};    // keep-alive wait for the next request
  // Per response write once descriptors or the answer bytes are near their bound.
  std::chrono::milliseconds pressed_send_timeout{5'000};
  std::chrono::milliseconds shutdown_grace{30'000};  // in-flight requests may finish within it
  // From a request's start, by when the outbound calls made for it end: its context's deadline.
  // Zero: none, each call keeps its own time-outs.
  std::chrono::milliseconds request_timeout{0};
};

// One request parsed from bytes as the server parses a connection's input, without a socket.
struct ParsedRequest {
  enum class Outcome { request, incomplete, refused } outcome = Outcome::incomplete;
  int status = 0;            // refused: the answer's status (400, 413, 431)
  std::string detail;        // refused: the answer's detail text
  Request request;           // request: as handlers see it
  std::size_t consumed = 0;  // request: bytes it took; what follows is the next request
};
ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options);

class Server {
 public:
  Server(std::shared_ptr<App> app, ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; throws std::runtime_error when the address cannot be bound.
  void start();
  std::uint16_t port() const;
  // Stops accepting, closes idle connections, lets in-flight requests finish (closing what
  // is left after the grace period) and joins every thread. Idempotent.
  void stop();
  // Blocks until SIGTERM, SIGINT or SIGHUP (or stop() from elsewhere), then stops.
  void run_until_signal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::web
