// 20 repositories x 1,000 cached records each:
// (a) decoding the cached lists (deserialize_cache_data of each repository's JSON text);
// (b) the issue join over the decoded lists: date window, sort by update time, every field of
//     CORE_FIELDS, creator and assignee summaries;
// (c) the pull-request filter loop over the same number of records (author, labels and a
//     date window), shaping each passing record.
// Each reports seconds per record ("per_record", shown inverted as a rate of records).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/datetime/iso8601.h"
#include "platform/log/logger.h"

namespace {

namespace json = boost::json;
namespace gh = kivo::github;

constexpr int REPOSITORIES = 20;
constexpr int RECORDS = 1000;

// Ascending, eight hours apart from 2024-01-01: the order of a cached listing.
std::string stamp(int i) {
  const auto at =
      std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::hours(8 * i);
  return kivo::datetime::format_iso8601(
             std::chrono::time_point_cast<std::chrono::microseconds>(at)) +
         "Z";
}

json::object raw_item(int repo, int i) {
  return json::object{
      {"number", i + 1},
      {"title", "Fix the parser for case " + std::to_string(i)},
      {"user", json::object{{"login", "dev" + std::to_string((i + repo) % 17)}}},
      {"body", "The parser rejects the new form; this changes it to accept it."},
      {"state", i % 3 ? "open" : "closed"},
      {"draft", i % 5 == 0},
      {"html_url",
       "https://github.com/o/r" + std::to_string(repo) + "/issues/" + std::to_string(i)},
      {"labels",
       json::array{json::object{{"name", "bug"}}, json::object{{"name", i % 2 ? "ui" : "Urgent"}}}},
      {"milestone", json::object{{"title", "v1"}}},
      {"comments", i % 7},
      {"assignee", json::object{{"login", "dev" + std::to_string(i % 5)}}},
      {"assignees", json::array{json::object{{"login", "dev" + std::to_string(i % 5)}}}},
      {"created_at", stamp(i)},
      {"merged_at", i % 2 ? json::value(stamp(i)) : json::value(nullptr)},
      {"updated_at", stamp(i)}};
}

struct Fixture {
  std::vector<std::string> issue_texts, pr_texts;
  std::vector<json::array> issues, prs;
  Fixture() {
    // The progress lines go to the log in production too, but would dominate a terminal here.
    for (const char* name : {"kivo_server_plugins.github.tasks.search_issues_task",
                             "kivo_server_plugins.github.tasks.search_pull_requests_task"})
      kivo::log::named(name)->set_level(spdlog::level::warn);
    for (int r = 0; r < REPOSITORIES; ++r) {
      json::array is, ps;
      const std::string repo = "o/r" + std::to_string(r);
      for (int i = 0; i < RECORDS; ++i) {
        is.push_back(gh::issue_search::_extract_cacheable_issue_fields(raw_item(r, i), repo));
        ps.push_back(gh::pull_request_search::_extract_cacheable_pr_fields(raw_item(r, i), repo));
      }
      issue_texts.push_back(kivo::common::serialize_cache_data(json::value(is)));
      pr_texts.push_back(kivo::common::serialize_cache_data(json::value(ps)));
      issues.push_back(std::move(is));
      prs.push_back(std::move(ps));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void per_record(benchmark::State& state) {
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * REPOSITORIES * RECORDS,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeCachedLists(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    for (const std::string& text : f.issue_texts)
      benchmark::DoNotOptimize(kivo::common::deserialize_cache_data(text));
  per_record(state);
}
BENCHMARK(BM_DecodeCachedLists)->Unit(benchmark::kMillisecond);

void BM_IssueJoin(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto since = kivo::datetime::parse_iso8601("2024-02-01T00:00:00");
  const auto until = kivo::datetime::parse_iso8601("2024-11-30T00:00:00");
  const std::vector<std::string>& fields = gh::CORE_FIELDS();
  for (auto _ : state) {
    // As the joining task builds its result: in one arena.
    const json::storage_ptr storage = gh::search::result_storage();
    json::array joined(storage), repositories(storage);
    for (int r = 0; r < REPOSITORIES; ++r) {
      const std::string repo = "o/r" + std::to_string(r);
      repositories.push_back(json::string(repo));
      for (json::value& v :
           gh::issue_search::_filter_issue(f.issues[r], repo, fields, {}, since, until, storage))
        joined.push_back(std::move(v));
    }
    gh::issue_search::_sort_search_issues(joined, "updated", "desc");
    benchmark::DoNotOptimize(gh::issue_search::_create_search_issue_return_result(
        repositories, std::move(joined), fields, true));
  }
  per_record(state);
}
BENCHMARK(BM_IssueJoin)->Unit(benchmark::kMillisecond);

void BM_PullRequestFilter(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<std::string> fields{"number", "title", "author", "labels", "url"};
  const json::object filters{{"author", "Dev3"},
                             {"labels", json::array{"urgent", "docs"}},
                             {"since", "2024-02-01"},
                             {"until", "2024-11-30"}};
  for (auto _ : state)
    for (int r = 0; r < REPOSITORIES; ++r)
      benchmark::DoNotOptimize(
          gh::pull_request_search::_filter_pull_request(f.prs[r], fields, {}, filters));
  per_record(state);
}
BENCHMARK(BM_PullRequestFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
