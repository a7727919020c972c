// (a) GQLIssue.from_dict over a page of 100 issues as GitHub sends it (10 labels and 10
//     closing pull requests each), beside parsing that page's JSON: µs per issue, and ratio.
// (b) send_request_to_github against a loopback server, beside the bare kivo::http::Client GET.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/http_client/client.h"
#include "platform/web/app.h"
#include "platform/web/server.h"

namespace {

namespace json = boost::json;
namespace gh = kivo::github;

json::object label(int i) {
  return {{"id", "LA_kwDOAbc" + std::to_string(i)},
          {"name", "label-" + std::to_string(i)},
          {"color", "d73a4a"},
          {"description", "Something is not working"},
          {"isDefault", i == 0}};
}

json::object pull_request(int i) {
  json::array labels;
  for (int l = 0; l < 10; ++l) labels.push_back(label(l));
  return {
      {"assignees", {{"nodes", json::array{json::object{{"login", "dev" + std::to_string(i)}}}}}},
      {"author", {{"login", "octocat"}}},
      {"body", "Fixes the issue by changing the parser so that it accepts the new form."},
      {"bodyHTML",
       "<p>Fixes the issue by changing the parser so that it accepts the new form.</p>"},
      {"bodyText", "Fixes the issue by changing the parser so that it accepts the new form."},
      {"closed", true},
      {"isDraft", false},
      {"closedAt", "2024-05-01T10:00:00Z"},
      {"createdAt", "2024-04-01T10:00:00Z"},
      {"updatedAt", "2024-05-01T10:00:00Z"},
      {"mergedAt", "2024-05-01T10:00:00Z"},
      {"number", 1000 + i},
      {"title", "Fix parser for case " + std::to_string(i)},
      {"url", "https://github.com/o/r/pull/" + std::to_string(1000 + i)},
      {"state", "MERGED"},
      {"labels", {{"nodes", std::move(labels)}}},
      {"projectsV2", {{"nodes", json::array()}}}};
}

std::string issue_page() {
  json::array nodes;
  for (int n = 0; n < 100; ++n) {
    json::array labels, closing;
    for (int i = 0; i < 10; ++i) labels.push_back(label(i));
    for (int i = 0; i < 10; ++i) closing.push_back(pull_request(i));
    nodes.push_back(json::object{
        {"id", "I_kwDOAbc" + std::to_string(n)},
        {"number", n + 1},
        {"url", "https://github.com/o/r/issues/" + std::to_string(n + 1)},
        {"assignees",
         {{"nodes",
           json::array{json::object{{"login", "octocat"}}, json::object{{"login", "hubot"}}}}}},
        {"body", std::string(600, 'x')},
        {"state", "OPEN"},
        {"closedAt", nullptr},
        {"parent", nullptr},
        {"author", {{"login", "octocat"}}},
        {"createdAt", "2024-05-06T07:08:09Z"},
        {"updatedAt", "2024-05-07T07:08:09Z"},
        {"title", "Issue number " + std::to_string(n + 1)},
        {"comments", {{"totalCount", 4}}},
        {"labels", {{"nodes", std::move(labels)}}},
        {"closedByPullRequestsReferences", {{"nodes", std::move(closing)}}},
        {"milestone",
         {{"id", "MI_1"},
          {"number", 1},
          {"title", "v1"},
          {"description", nullptr},
          {"closed", false},
          {"state", "OPEN"},
          {"createdAt", "2024-01-01T00:00:00Z"},
          {"updatedAt", "2024-01-02T00:00:00Z"},
          {"closedAt", nullptr},
          {"dueOn", "2024-06-01T00:00:00Z"}}},
        {"projectItems", {{"nodes", json::array()}}},
        {"projectsV2", {{"nodes", json::array()}}},
        {"repository", {{"name", "r"}, {"owner", {{"login", "o"}}}}}});
  }
  return json::serialize(json::object{
      {"data",
       {{"repository", {{"issues", {{"totalCount", 100}, {"nodes", std::move(nodes)}}}}}}}});
}

const std::string& page_text() {
  static const std::string text = issue_page();
  return text;
}

void BM_ParseIssuePage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(page_text()));
  state.counters["us_per_issue"] = benchmark::Counter(
      100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}
BENCHMARK(BM_ParseIssuePage)->Unit(benchmark::kMicrosecond);

void BM_GQLIssueFromDictPage(benchmark::State& state) {
  const json::value page = json::parse(page_text());
  const json::array& nodes = page.at_pointer("/data/repository/issues/nodes").as_array();
  for (auto _ : state) {
    for (const json::value& node : nodes)
      benchmark::DoNotOptimize(gh::from_dict<gh::GQLIssue>(node));
  }
  state.counters["us_per_issue"] = benchmark::Counter(
      100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GQLIssueFromDictPage)->Unit(benchmark::kMicrosecond);

// The mapping step alone, to tell its share from validation's.
void BM_GQLIssueMappingPage(benchmark::State& state) {
  const json::value page = json::parse(page_text());
  const json::array& nodes = page.at_pointer("/data/repository/issues/nodes").as_array();
  for (auto _ : state) {
    for (const json::value& node : nodes)
      benchmark::DoNotOptimize(gh::GQLIssue::mapping(node.as_object()));
  }
  state.counters["us_per_issue"] = benchmark::Counter(
      100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GQLIssueMappingPage)->Unit(benchmark::kMicrosecond);

struct Loopback {
  Loopback() : app(std::make_shared<kivo::web::App>()) {
    app->route("GET", "/repos/{owner}/{repo}", [](kivo::web::Request&) {
      return kivo::web::json_response(
          200, json::object{{"id", 1}, {"full_name", "o/r"}, {"private", false}});
    });
    kivo::web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 2;
    server = std::make_unique<kivo::web::Server>(app, options);
    server->start();
  }
  ~Loopback() { server->stop(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  std::shared_ptr<kivo::web::App> app;
  std::unique_ptr<kivo::web::Server> server;
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

void BM_BareClientGet(benchmark::State& state) {
  kivo::http::Request request;
  request.url = loopback().base_url() + "/repos/o/r";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"Authorization", "Bearer token"}};
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(5);
  for (auto _ : state) {
    const kivo::http::Response response = kivo::http::default_client().send(request);
    benchmark::DoNotOptimize(response.json());
  }
}
BENCHMARK(BM_BareClientGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendRequestToGithub(benchmark::State& state) {
  const kivo::auth::BearerTokenAuthentication auth("token");
  const std::string base = loopback().base_url();
  for (auto _ : state)
    benchmark::DoNotOptimize(gh::send_request_to_github(auth, "/repos/o/r", {}, {}, "GET", base));
}
BENCHMARK(BM_SendRequestToGithub)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
