#pragma once
// The fixture of every plugin test: a test host (store, cache, a caller), a loopback server on
// port 0 that runs before the plugin is built (so settings can name its address), the plugin's
// routes served on it, and the requests and store helpers the tests share.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/services.h"
#include "tests/support/common/test_plugin.h"

namespace kivo_core {
class Plugin;
}
namespace kivo::web {
class App;
class Server;
}  // namespace kivo::web
namespace kivo::handler {
class FastApiHttpHandler;
}

namespace kivo::test_support {

struct Answer {
  long status = 0;
  boost::json::value body;  // null when the answer had no body

  const boost::json::value& data() const { return body.at("data"); }
  // The "detail" text of an error answer, else the whole body.
  std::string detail() const;
};

// How the plugin's routes are served at "/api/" + its name.
enum class Serving {
  ROUTES,  // each route through the response wrapper, without the host's API-key check
  HOST,    // as `kivo serve` serves them: API-key check, and the connector callback address
};

class PluginTest : public ::testing::Test {
 protected:
  explicit PluginTest(bool can_get_integrations = false,
                      std::chrono::seconds timeout = std::chrono::seconds(30));
  ~PluginTest() override;

  // The host's services with config_ in them.
  kivo_core::ServiceBundle bundle() const;
  // Serves the plugin's routes; requests below go to "/api/" + its name.
  void serve(kivo_core::Plugin& plugin, Serving how);

  // `path` under the plugin's prefix, with the caller's key and, when it has one, its bearer
  // token; a body is sent as JSON.
  Answer call(const std::string& method, const std::string& path, const boost::json::value* body,
              const TestHost::Caller& caller, kivo::http::Headers headers = {}) const;
  Answer post(const std::string& path, const boost::json::value& body,
              const TestHost::Caller& caller, kivo::http::Headers headers = {}) const;
  Answer post(const std::string& path, const boost::json::value& body,
              kivo::http::Headers headers = {}) const;
  Answer get(const std::string& path, const TestHost::Caller& caller) const;
  // POST "/integrations" with a custom configuration.
  Answer store(const boost::json::value& configuration, const TestHost::Caller& caller) const;
  Answer store(const boost::json::value& configuration) const;

  // A raw request to `target` (a URL, or a path on this server); with a caller, its key and
  // bearer token; `body` is sent as JSON when not empty.
  kivo::http::Response send(const std::string& method, const std::string& target,
                            const std::string& body = {}, const TestHost::Caller* caller = nullptr,
                            kivo::http::Headers headers = {}) const;

  // A record of `connector` for the host's caller (or `caller`), written into or read from the
  // store.
  kivo_core::ThirdPartyIntegrationAuth store_record(const std::string& connector,
                                                    const std::string& user_identifier,
                                                    const std::string& auth_string,
                                                    std::vector<std::string> scopes = {},
                                                    const TestHost::Caller* caller = nullptr) const;
  std::optional<kivo_core::ThirdPartyIntegrationAuth> stored_record(
      const std::string& connector, const std::string& user_identifier) const;

  TestHost host_;
  // The plugin's settings; empty until a test sets some, before it builds the plugin.
  std::shared_ptr<kivo_core::ConfigService> config_;
  std::shared_ptr<kivo::web::App> app_;
  std::string base_url_;  // "http://127.0.0.1:<port>"

 private:
  std::chrono::seconds timeout_;
  std::string prefix_;
  std::unique_ptr<kivo::web::Server> server_;
  std::unique_ptr<kivo::handler::FastApiHttpHandler> serving_;
};

}  // namespace kivo::test_support
