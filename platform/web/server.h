#pragma once
// HTTP/1.1 server: a few I/O threads for the network, a worker pool for the handlers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/web/app.h"

namespace kivo::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, see Server::port()
  unsigned io_threads = 2;
  unsigned worker_threads = 16;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{10'000};  // first byte to end of the header
  std::chrono::milliseconds body_timeout{60'000};    // per body read and per response write
  std::chrono::milliseconds idle_timeout{30'000};    // keep-alive wait for the next request
  std::chrono::milliseconds shutdown_grace{30'000};  // in-flight requests may finish within it
};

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
  // Blocks until SIGTERM or SIGINT (or stop() from elsewhere), then stops.
  void run_until_signal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::web
