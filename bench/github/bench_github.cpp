// Each target times its subject and its reference in the same iterations, one after the other,
// so both see the same machine load; counters give microseconds per unit of each and their ratio.
// (a) GQLIssue.from_dict over a page of 100 issues as GitHub sends it (10 labels and 10 closing
//     pull requests each). parse_us: json::parse of the page's text and freeing the value, as a
//     response is read; from_dict_us: from_dict over the nodes of that already parsed value;
//     ratio = from_dict_us / parse_us (target <= 2); with_parse_us = parse_us + from_dict_us and
//     ratio_with_parse = with_parse_us / parse_us. parse_pool_us is the same parse into a
//     monotonic resource, for comparison only (no response is parsed that way).
// (b) send_request_to_github against a loopback server, beside the bare kivo::http::Client GET
//     of the same URL and headers: ratio = send_us / bare_us (target <= 1.1), real time.
// (c) a Projects V2 item through from_github, model_dump, its JSON text and from_dict, beside
//     parsing the item's JSON: ratio = round_trip_us / parse_us (target <= 3).
// (d) get_all_cached_data over 50 repositories of 100 commits each on the in-memory cache:
//     µs per repository.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/json/monotonic_resource.hpp>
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

// Times named phases of each iteration; the iteration's time is their sum (manual time).
// CPU-bound phases count the thread's CPU time, so that time the shared machine gives to other
// processes counts for neither side; network phases count wall time.
class Phases {
 public:
  enum class Clock { thread_cpu, wall };
  explicit Phases(benchmark::State& state, Clock clock = Clock::thread_cpu)
      : state_(state), clock_(clock) {}

  template <class F>
  void time(const char* name, F&& f) {
    const double start = now();
    f();
    const double spent = now() - start;
    totals_[name] += spent;
    iteration_ += spent;
  }
  void end_iteration() {
    state_.SetIterationTime(iteration_);
    iteration_ = 0;
  }
  // Microseconds per unit of a phase over every iteration.
  double us(const char* name, double units) const {
    const auto it = totals_.find(name);
    const double n = static_cast<double>(state_.iterations());
    return it == totals_.end() || n == 0 ? 0 : it->second * 1e6 / n / units;
  }

 private:
  double now() const {
    if (clock_ == Clock::wall)
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  benchmark::State& state_;
  Clock clock_;
  std::map<std::string, double> totals_;
  double iteration_ = 0;
};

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

void BM_GQLIssueFromDictPage(benchmark::State& state) {
  Phases phases(state);
  for (auto _ : state) {
    json::value page;
    phases.time("parse", [&] { page = json::parse(page_text()); });
    const json::array& nodes = page.at_pointer("/data/repository/issues/nodes").as_array();
    phases.time("from_dict", [&] {
      for (const json::value& node : nodes)
        benchmark::DoNotOptimize(gh::from_dict<gh::GQLIssue>(node));
    });
    phases.time("parse", [&] { page = nullptr; });
    phases.time("parse_pool", [&] {
      benchmark::DoNotOptimize(
          json::parse(page_text(), json::make_shared_resource<json::monotonic_resource>()));
    });
    phases.end_iteration();
  }
  const double parse = phases.us("parse", 100), from_dict = phases.us("from_dict", 100);
  state.counters["parse_us"] = parse;
  state.counters["from_dict_us"] = from_dict;
  state.counters["ratio"] = from_dict / parse;
  state.counters["with_parse_us"] = parse + from_dict;
  state.counters["ratio_with_parse"] = (parse + from_dict) / parse;
  state.counters["parse_pool_us"] = phases.us("parse_pool", 100);
  state.counters["bytes_per_issue"] = static_cast<double>(page_text().size()) / 100;
}
BENCHMARK(BM_GQLIssueFromDictPage)->Unit(benchmark::kMillisecond)->UseManualTime();

// The mapping step alone (into an arena, as from_dict maps), to tell its share from validation's.
void BM_GQLIssueMappingPage(benchmark::State& state) {
  const json::value page = json::parse(page_text());
  const json::array& nodes = page.at_pointer("/data/repository/issues/nodes").as_array();
  for (auto _ : state) {
    for (const json::value& node : nodes) {
      unsigned char buffer[8192];
      json::monotonic_resource arena(buffer, sizeof buffer);
      benchmark::DoNotOptimize(gh::GQLIssue::mapping(node.as_object(), json::storage_ptr(&arena)));
    }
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

void BM_SendRequestToGithub(benchmark::State& state) {
  kivo::http::Request request;
  request.url = loopback().base_url() + "/repos/o/r";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"Authorization", "Bearer token"}};
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(5);
  const kivo::auth::BearerTokenAuthentication auth("token");
  const std::string base = loopback().base_url();
  Phases phases(state, Phases::Clock::wall);
  for (auto _ : state) {
    phases.time("bare", [&] {
      const kivo::http::Response response = kivo::http::default_client().send(request);
      benchmark::DoNotOptimize(response.json());
    });
    phases.time("send", [&] {
      benchmark::DoNotOptimize(gh::send_request_to_github(auth, "/repos/o/r", {}, {}, "GET", base));
    });
    phases.end_iteration();
  }
  const double bare = phases.us("bare", 1), send = phases.us("send", 1);
  state.counters["bare_us"] = bare;
  state.counters["send_us"] = send;
  state.counters["ratio"] = send / bare;
}
BENCHMARK(BM_SendRequestToGithub)->Unit(benchmark::kMicrosecond)->UseManualTime();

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

// Twenty items per phase, so reading the clock is no part of the figures.
void BM_ProjectItemRoundTrip(benchmark::State& state) {
  constexpr int ITEMS = 20;
  const json::object node = json::parse(item_text()).as_object();
  Phases phases(state);
  for (auto _ : state) {
    phases.time("parse", [&] {
      for (int i = 0; i < ITEMS; ++i) benchmark::DoNotOptimize(json::parse(item_text()));
    });
    phases.time("round_trip", [&] {
      for (int i = 0; i < ITEMS; ++i) {
        const gh::ProjectItem item = gh::ProjectItem::from_github(node);
        const std::string cached = item.model_dump_json();
        benchmark::DoNotOptimize(gh::ProjectItem::from_json(cached));
      }
    });
    // The same through the dump's object, its serialisation (boost::json's compact text) and a
    // default parse.
    phases.time("round_trip_dom", [&] {
      for (int i = 0; i < ITEMS; ++i) {
        const gh::ProjectItem item = gh::ProjectItem::from_github(node);
        const std::string cached = json::serialize(item.model_dump());
        benchmark::DoNotOptimize(gh::ProjectItem::from_dict(json::parse(cached).as_object()));
      }
    });
    phases.end_iteration();
  }
  const double parse = phases.us("parse", ITEMS), round_trip = phases.us("round_trip", ITEMS),
               round_trip_dom = phases.us("round_trip_dom", ITEMS);
  state.counters["parse_us"] = parse;
  state.counters["round_trip_us"] = round_trip;
  state.counters["ratio"] = round_trip / parse;
  state.counters["round_trip_dom_us"] = round_trip_dom;
  state.counters["ratio_dom"] = round_trip_dom / parse;
}
BENCHMARK(BM_ProjectItemRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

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
