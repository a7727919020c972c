#pragma once
// Test-only plugins: an integration plugin with a fake OAuth provider and a custom
// configuration, a remote plugin reading a fake tool server, and the host store behind them.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/common/remote/plugin.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/services.h"
#include "platform/web/server.h"

namespace kivo::test_support {

using kivo::handler::ExposedDefaultHeaders;

// A SQLite host store in a temporary folder, a memory cache, and one client with a user.
struct TestHost {
  explicit TestHost(bool can_get_integrations = false);
  ~TestHost();

  // A bundle as the host gives it to a plugin: the stored services, the cache, a new Router.
  kivo_core::ServiceBundle bundle() const;
  // A second client of the same host, with its own user and token.
  struct Caller {
    std::string api_key;
    std::string token;
    std::string client_id;
    std::string user_id;
  };
  Caller add_caller(const std::string& name, bool can_get_integrations);

  std::filesystem::path dir;
  kivo_core::HostStore store;
  std::shared_ptr<kivo_core::CacheService> cache;
  Caller caller;
};

// Configuration form of the test plugin.
struct TestConfig : kivo::record::Model {
  std::string api_key;
  std::optional<std::string> org;
  static void describe(kivo::record::Binder<TestConfig>& b);
};

// Named "test_plugin". Authorization URLs point at "https://provider.invalid/authorize".
// The callback's `code` steers the completion: "dup" stores twice (host duplicate error),
// "boom" fails, "empty" stores and answers an empty identifier, anything else stores
// "acct-<code>". Identifier "expired" makes get_integration raise ExpiredTokenError.
class TestIntegrationPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  explicit TestIntegrationPlugin(const kivo_core::ServiceBundle& services);

  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;
  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Parameters the last completion received.
  boost::json::object last_callback_params() const;

 private:
  mutable std::mutex mutex_;
  boost::json::object last_params_;  // guarded by mutex_
};

// A fake remote tool server on loopback: GET /tools answers `tools`; POST /execute/{name}
// records the call and answers {"tool": name, "arguments": body}. GET /tools answers 503
// while `fail_fetch` is set.
class FakeToolServer {
 public:
  explicit FakeToolServer(boost::json::object tools);
  ~FakeToolServer();
  std::string base_url() const;

  struct Call {
    std::string tool;
    boost::json::value arguments;
    std::string caller_key;  // the API key of the headers the tool handler was given
  };
  std::vector<Call> calls() const;
  int fetches() const;
  void set_tools(boost::json::object tools);
  void set_fail_fetch(bool fail);

 private:
  mutable std::mutex mutex_;
  boost::json::object tools_;  // guarded by mutex_
  std::vector<Call> calls_;    // guarded by mutex_
  int fetches_ = 0;            // guarded by mutex_
  bool fail_fetch_ = false;    // guarded by mutex_
  std::shared_ptr<kivo::web::App> app_;
  std::unique_ptr<kivo::web::Server> server_;
};

// Named "test_remote"; base_url is set after the base constructor, to the fake tool server.
// execute_tool forwards the caller's API key as X-Caller-Key.
class TestRemotePlugin : public kivo::common::remote::RemoteServerPlugin {
 public:
  explicit TestRemotePlugin(const kivo_core::ServiceBundle& services, std::string tool_server_url);
  ~TestRemotePlugin() override;

  boost::json::object _fetch_tools() override;
  boost::json::value execute_tool(const std::string& tool_name,
                                  const boost::json::object& arguments,
                                  const std::optional<ExposedDefaultHeaders>& headers) override;

  std::string initialize_authorization(const std::string&, const ExposedDefaultHeaders&) override {
    return "https://provider.invalid";
  }
  boost::json::value initialize_custom_configuration(const boost::json::object&,
                                                     const ExposedDefaultHeaders&) override {
    return nullptr;
  }
  std::string success_authorize_callback(const boost::json::object&) override {
    return "remote-acct";
  }
  void remove_integration(const std::string&, const ExposedDefaultHeaders&) override {}
  bool user_has_integration(const ExposedDefaultHeaders&) override { return false; }
  void select_integration(const std::string&, const ExposedDefaultHeaders&) override {}
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders&) override;

  std::atomic<bool> fetched_outside_fibers{false};  // a tool fetch ran on a plain thread
};

}  // namespace kivo::test_support
