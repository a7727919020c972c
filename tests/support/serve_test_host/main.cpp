// `kivo serve` with the test plugins beside the shipped ones: "test_plugin" (the integration
// test plugin with probe routes) and "test_remote" (a remote plugin on an in-process fake tool
// server). Usage: serve_test_host [--host H] [--port P]
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "apps/kivo/serve.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "platform/fiber/run.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/plugin.h"
#include "tests/support/serve_test_host/probe_plugin.h"

namespace {

namespace json = boost::json;
using kivo::test_support::FakeToolServer;

FakeToolServer* tool_server = nullptr;

class ServedRemotePlugin : public kivo::test_support::TestRemotePlugin {
 public:
  explicit ServedRemotePlugin(const kivo_core::ServiceBundle& services)
      : TestRemotePlugin(services, tool_server->base_url()) {}
};

// Named "test" so that its tools carry the names the MCP conformance suite calls
// (test_simple_text, test_error_handling); public, since the suite sends no API key.
class ConformancePlugin : public kivo_core::Plugin, public kivo::handler::PluginRouter {
 public:
  using handler_type = kivo::handler::HttpHandler;
  explicit ConformancePlugin(const kivo_core::ServiceBundle& services)
      : kivo_core::Plugin(services) {
    name = "test";
    router = services.get<kivo::handler::Router>();
    using kivo::handler::make_route_handler;
    kivo::handler::public_route(router->post("/simple_text")(make_route_handler(
        "simple_text", [] { return json::value("This is a simple text response for testing."); },
        {}, "Answers a fixed text.")));
    kivo::handler::public_route(router->post("/error_handling")(make_route_handler(
        "error_handling",
        []() -> json::value {
          throw kivo_core::KivoException("This tool intentionally returns an error for testing",
                                         400);
        },
        {}, "Always fails.")));
  }
};

json::object remote_tools() {
  json::object lookup_schema{
      {"type", "object"},
      {"properties", json::object{{"query", json::object{{"type", "string"}}},
                                  {"limit", json::object{{"type", "integer"}}}}},
      {"required", json::array{"query"}}};
  return json::object{{"lookup", json::object{{"name", "lookup"},
                                              {"description", "Look a thing up."},
                                              {"input_schema", lookup_schema}}}};
}

}  // namespace

int main(int argc, char** argv) {
  kivo::app::ServeOptions options;
  int first = argc > 1 && std::string(argv[1]) == "serve" ? 2 : 1;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--host") {
      options.host = argv[i + 1];
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    } else {
      std::cerr << "usage: serve_test_host [serve] [--host H] [--port P]\n";
      return 2;
    }
  }
  FakeToolServer tools(remote_tools());
  tool_server = &tools;
  // In a fiber, as kivo serve runs.
  return kivo::fiber::run(
      [&] {
        return kivo::app::serve(options, [] {
          kivo_core::Plugin::for_handler<kivo::handler::HttpHandler,
                                         kivo::test_support::ProbePlugin>("ProbePlugin");
          kivo_core::Plugin::for_handler<kivo::handler::HttpHandler, ServedRemotePlugin>(
              "ServedRemotePlugin");
          kivo_core::register_plugin<ConformancePlugin>("ConformancePlugin");
        });
      },
      kivo::fiber::MAIN_STACK_BYTES);
}
