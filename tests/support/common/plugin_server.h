#pragma once
// A plugin's routes served on a loopback web server, and a caller's requests to them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/router.h"
#include "platform/http_client/client.h"
#include "tests/support/common/test_plugin.h"

namespace kivo::web {
class Server;
}

namespace kivo::test_support {

struct Answer {
  long status = 0;
  boost::json::value body;  // null when the answer had no body

  const boost::json::value& data() const { return body.at("data"); }
  // The "detail" text of an error answer, else the whole body.
  std::string detail() const;
};

class PluginServer {
 public:
  PluginServer(std::string prefix, const std::vector<kivo::handler::RouteEntry>& routes,
               std::chrono::seconds timeout = std::chrono::seconds(60));
  ~PluginServer();

  std::uint16_t port() const;
  // `prefix` + `path` with the caller's key and, when it has one, its bearer token; a body is
  // sent as JSON.
  Answer call(const std::string& method, const std::string& path, const boost::json::value* body,
              const TestHost::Caller& caller, kivo::http::Headers headers = {}) const;

 private:
  std::string prefix_;
  std::chrono::seconds timeout_;
  std::unique_ptr<kivo::web::Server> server_;
};

}  // namespace kivo::test_support
