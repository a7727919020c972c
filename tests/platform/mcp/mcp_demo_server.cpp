// Serves the demo MCP server at /demo/mcp on 127.0.0.1 and prints "PORT=<n>" once listening.
#include <cstdio>
#include <iostream>

#include "platform/mcp/streamable_http.h"
#include "platform/web/server.h"
#include "tests/platform/mcp/demo_tools.h"

int main() {
  using namespace kivo;
  auto root = std::make_shared<web::App>();
  root->mount("/demo", mcp::make_streamable_http_app(mcp::demo::make_demo_server()));

  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.shutdown_grace = std::chrono::milliseconds(2000);
  web::Server server(root, options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "mcp_demo_server: " << e.what() << "\n";
    return 1;
  }
  std::cout << "PORT=" << server.port() << std::endl;
  server.run_until_signal();
  return 0;
}
