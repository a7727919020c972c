// (a) GQLIssue.from_dict over a page of 100 issues as GitHub sends it (10 labels and 10
//     closing pull requests each), beside parsing that page's JSON: µs per issue, and ratio.
// (b) send_request_to_github against a loopback server, beside the bare kivo::http::Client GET.
// (c) a Projects V2 item through from_github, model_dump, its JSON text and from_dict, beside
//     parsing the item's JSON: µs per item, and ratio.
// (d) get_all_cached_data over 50 repositories of 100 commits each on the in-memory cache:
//     µs per repository.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/entities/project.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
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

// One item node as PROJECT_ITEM_FRAGMENT selects it: eight field values, issue content.
const std::string& item_text() {
  static const std::string text = json::serialize(json::parse(R"({"id": "PVTI_lADOAbc",
    "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z", "updatedAt": "2024-05-02T10:00:00Z",
    "fieldValues": {"nodes": [
      {"text": "Make the parser faster", "field": {"name": "Title"}},
      {"name": "In progress", "optionId": "47fc9ee4", "field": {"name": "Status"}},
      {"name": "High", "optionId": "79628723", "field": {"name": "Priority"}},
      {"date": "2024-11-04", "field": {"name": "Start date"}},
      {"date": "2024-11-18T00:00:00Z", "field": {"name": "Target date"}},
      {"number": 3, "field": {"name": "Estimate"}},
      {"text": "Needs a benchmark first", "field": {"name": "Notes"}},
      {}]},
    "content": {"title": "Make the parser faster", "body": "The parser spends most of its time...",
      "number": 1347, "issueState": "OPEN", "url": "https://github.com/o/r/issues/1347",
      "labels": {"nodes": [{"name": "performance"}, {"name": "parser"}]},
      "assignees": {"nodes": [{"login": "octocat"}]}, "milestone": {"title": "v2.0"},
      "repository": {"name": "r"}}})"));
  return text;
}

void BM_ParseProjectItem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(item_text()));
}
BENCHMARK(BM_ParseProjectItem)->Unit(benchmark::kMicrosecond);

void BM_ProjectItemRoundTrip(benchmark::State& state) {
  const json::object node = json::parse(item_text()).as_object();
  for (auto _ : state) {
    const gh::ProjectItem item = gh::ProjectItem::from_github(node);
    const std::string cached = json::serialize(item.model_dump());
    benchmark::DoNotOptimize(gh::ProjectItem::from_dict(json::parse(cached).as_object()));
  }
}
BENCHMARK(BM_ProjectItemRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_GetAllCachedData(benchmark::State& state) {
  auto cache = kivo_core::make_memory_cache_service();
  const gh::SearchFilters filters;
  std::vector<std::string> repos;
  for (int r = 0; r < 50; ++r) {
    repos.push_back("o/repo-" + std::to_string(r));
    json::array commits;
    for (int c = 0; c < 100; ++c)
      commits.push_back(
          json::object{{"sha", "6dcb09b5b57875f334f61aebed695e2e4193db5" + std::to_string(c % 10)},
                       {"author_name", "author-" + std::to_string(c % 7)},
                       {"repository", repos.back()},
                       {"pr_number", c},
                       {"pr_state", "closed"}});
    gh::CommitSearchContext context;
    context.repository = repos.back();
    cache->set(context.cache_key("digest"), json::serialize(commits), 3600);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(gh::get_all_cached_data(*cache, repos, filters, "digest"));
  state.counters["us_per_repository"] = benchmark::Counter(
      50, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetAllCachedData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
