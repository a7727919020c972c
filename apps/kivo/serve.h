#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kivo::app {

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
};

// Runs the server until SIGTERM or SIGINT; returns the process exit status. Serves every
// registered plugin class: the shipped ones, and whatever `register_more_plugins` declares
// (test hosts) before the plugins are built.
int serve(const ServeOptions& options, const std::function<void()>& register_more_plugins = {});

}  // namespace kivo::app
