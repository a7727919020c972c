#pragma once
#include <cstdint>
#include <string>

namespace kivo::app {

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
};

// Runs the server until SIGTERM or SIGINT; returns the process exit status.
int serve(const ServeOptions& options);

}  // namespace kivo::app
