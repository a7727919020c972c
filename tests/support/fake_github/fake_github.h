#pragma once
// A stand-in for GitHub's REST and GraphQL APIs on 127.0.0.1 for tests. It records every
// request (method, path, raw query, headers, body) and answers what the test queued for the
// method and path; anything else gets GitHub's 404. Every recorded request of the test binary
// is checked when the binary ends: REST requests against GitHub's REST description (method
// and path exist, query and body names are declared), GraphQL documents against GitHub's
// schema; a finding fails the run, naming the test that sent the request.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"
#include "tests/support/descriptors.h"

namespace kivo::testing {

struct GithubRequest {
  std::string test;  // the test that was running
  std::string method;
  std::string path;  // decoded
  std::string raw_path;
  std::string raw_query;
  web::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (null when empty or not JSON).
  boost::json::value json() const;
};

struct GithubReply {
  int status = 200;
  std::string body;
  web::Headers headers;
  std::chrono::milliseconds delay{0};  // held before answering
};

GithubReply json_reply(int status, const boost::json::value& body, web::Headers headers = {});

class FakeGithub {
 public:
  FakeGithub();
  ~FakeGithub();
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  std::string base_url() const;     // the REST root, "http://127.0.0.1:PORT"
  std::string graphql_url() const;  // base_url() + "/graphql"

  // Queues an answer for `method` and decoded `path` ("/graphql" for GraphQL); answers are
  // given in order and the last one repeats.
  void reply(std::string method, std::string path, GithubReply reply);

  std::vector<GithubRequest> requests() const;
  void clear();

  // Runs before anything is recorded; an answer it gives is sent as it is (a control interface).
  using ControlHook = std::function<std::optional<web::Response>(const web::Request&)>;
  void set_control(ControlHook hook);
  // Answers a recorded request that no queued answer matches, instead of GitHub's 404.
  using Fallback = std::function<std::optional<GithubReply>(const GithubRequest&)>;
  void set_fallback(Fallback fallback);

 private:
  web::Response handle(const web::Request& request);

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::pair<std::string, std::string>, std::deque<GithubReply>> replies_;
  std::vector<GithubRequest> requests_;
  ControlHook control_;
  Fallback fallback_;
};

// A loopback port that accepts connections and never answers.
class SilentServer {
 public:
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  test_support::SilentListener listener_;
};

// Findings for GraphQL documents checked against GitHub's schema: one text per invalid
// document (its name and graphql's messages). Runs node; std::runtime_error when it cannot.
std::vector<std::string> validate_graphql_documents(
    const std::vector<std::pair<std::string, std::string>>& documents);

// What GitHub would refuse among `requests`: one text per finding, naming the request by its
// test, method and path. REST requests against the REST description, GraphQL documents against
// the schema, "/login/oauth/*" against the OAuth token endpoint. Runs node.
std::vector<std::string> judge_requests(const std::vector<GithubRequest>& requests);

// The decoded name=value pairs of a form body, in order.
std::vector<std::pair<std::string, std::string>> oauth_form(std::string_view body);

// components.examples.<name>.value of GitHub's REST description ("projects-v2", ...).
const boost::json::value& octokit_example(const std::string& name);

}  // namespace kivo::testing
