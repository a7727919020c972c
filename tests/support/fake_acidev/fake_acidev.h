#pragma once
// A stand-in for the ACI.dev platform API on 127.0.0.1 for tests. It checks what the platform
// checks: the project key in X-API-KEY on every call, the query parameters and bodies of its
// routes (format=anthropic, one app_names per app, owner ids of at most 255 characters,
// linked-account ids as UUIDs), and every function_input against the function's JSON Schema
// (draft 7). Listings are paged with limit (default 100) and offset. It answers the platform's
// statuses with {"error": text}. Point ACIDEV_BASE_URL at base_url().
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct AcidevAppSpec {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> logo;
  std::vector<std::string> security_schemes;   // "no_auth", "oauth2"
  std::vector<boost::json::object> functions;  // {name, description, input_schema}
};

struct AcidevRequest {
  std::string method;
  std::string path;    // decoded, without the "/v1" root
  std::string target;  // as sent, query included
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
};

struct AcidevLinkedAccount {
  std::string id;  // a UUID
  std::string owner;
  std::string app_name;
  boost::json::object security_credentials;  // {} for no_auth
};

struct AcidevExecution {
  std::string function_name;
  boost::json::value function_input;
  std::string owner;
};

class FakeAcidev {
 public:
  static constexpr const char* API_KEY = "aci-project-key";
  static constexpr int DEFAULT_LIMIT = 100;

  FakeAcidev();
  ~FakeAcidev();
  FakeAcidev(const FakeAcidev&) = delete;
  FakeAcidev& operator=(const FakeAcidev&) = delete;

  std::string root_url() const;  // "http://127.0.0.1:PORT"
  std::string base_url() const;  // root_url() + "/v1"

  // Known to the platform; `configured` also adds it to the project's app configurations.
  void add_app(AcidevAppSpec app, bool configured = true);
  // One more app configuration naming `app_name` (the same app may be configured twice).
  void configure(const std::string& app_name);

  // The next `times` requests whose path (without "/v1") starts with `path_prefix` get
  // `status` and {"error": error}.
  void fail_next(std::string path_prefix, int status, std::string error, int times = 1);
  // Executions of `function_name` answer {"success": false, "error": error}.
  void fail_executions(const std::string& function_name, boost::json::value error);
  // Executions of `function_name` answer {"success": true, "data": data}; by default the data
  // is {"function": name, "input": function_input}.
  void set_result(const std::string& function_name, boost::json::value data);

  // A linked account made outside the plugin (as the platform's own console would).
  std::string add_linked_account(const std::string& owner, const std::string& app_name,
                                 boost::json::object security_credentials = {});
  // Removes the owner's linked accounts of `app_name` (as if deleted on the platform).
  void forget_linked_accounts(const std::string& owner, const std::string& app_name);

  std::vector<AcidevLinkedAccount> linked_accounts() const;
  std::vector<AcidevRequest> requests() const;
  std::vector<AcidevExecution> executions() const;
  // Requests whose method and path (without "/v1") are these.
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  web::Response handle(web::Request& request);
  web::Response authorize(web::Request& request);
  web::Response execute(const std::string& function_name, const web::Request& request);
  const AcidevAppSpec* app_of_function(const std::string& function_name) const;

  struct Failure {
    std::string prefix;
    int status;
    std::string error;
    int times;
  };
  struct PendingLink {
    std::string owner;
    std::string app_name;
    std::string after_url;
  };

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, AcidevAppSpec> apps_;
  std::vector<std::string> configurations_;
  std::vector<Failure> failures_;
  std::map<std::string, boost::json::value> failing_functions_;
  std::map<std::string, boost::json::value> results_;
  std::vector<AcidevLinkedAccount> accounts_;
  std::map<std::string, PendingLink> pending_;
  std::vector<AcidevRequest> requests_;
  std::vector<AcidevExecution> executions_;
  int next_id_ = 1;
};

// Two apps for the end-to-end tests: "MY_APP" (no_auth) and "App2Go" (oauth2), whose functions
// take required fields, enums, nested objects and arrays.
std::vector<AcidevAppSpec> sample_acidev_apps();

}  // namespace kivo::testing
