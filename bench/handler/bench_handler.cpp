// The response wrapper with the caller's filters on a large listing, and its own cost on a
// small result.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/model.h"

namespace json = boost::json;
using namespace kivo::handler;

namespace {

struct SearchRequest : BaseRequestModel {
  std::string repo;
  static void describe(kivo::record::Binder<SearchRequest>& b) {
    b.inherit<BaseRequestModel>().name("SearchRequest");
    b.field("repo", &SearchRequest::repo).default_value("");
  }
};

json::value issue(int i) {
  static const char* states[] = {"open", "closed", "open", "open"};
  static const char* labels[] = {"bug", "enhancement", "question", "documentation",
                                 "good first issue"};
  json::object user{{"login", "user" + std::to_string(i % 97)},
                    {"id", 1000 + i % 97},
                    {"node_id", "MDQ6VXNlcjE="},
                    {"avatar_url", "https://avatars.example.test/u/" + std::to_string(i % 97)},
                    {"type", "User"},
                    {"site_admin", false}};
  json::array label_list;
  for (int k = 0; k < 3; ++k) {
    const char* name = labels[(i + k) % 5];
    label_list.push_back(json::object{{"id", 200 + (i + k) % 5},
                                      {"name", name},
                                      {"color", "d73a4a"},
                                      {"default", k == 0},
                                      {"description", std::string("Label ") + name}});
  }
  char created[32];
  std::snprintf(created, sizeof created, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                i % 24, i % 60, (i * 7) % 60);
  return json::object{
      {"id", 5000000 + i},
      {"node_id", "I_kwDOA" + std::to_string(i)},
      {"number", i},
      {"title", "Issue number " + std::to_string(i) + " about something"},
      {"state", states[i % 4]},
      {"locked", false},
      {"comments", i % 17},
      {"created_at", created},
      {"updated_at", created},
      {"closed_at", nullptr},
      {"author_association", "CONTRIBUTOR"},
      {"html_url", "https://github.example.test/o/r/issues/" + std::to_string(i)},
      {"body", "A body text that is not very long but not empty either."},
      {"user", user},
      {"assignee", nullptr},
      {"labels", label_list},
      {"reactions", json::object{{"total_count", i % 5}, {"+1", i % 3}, {"heart", 0}}}};
}

json::value issues(int n) {
  json::array a;
  a.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) a.push_back(issue(i));
  return a;
}

SearchRequest request(const char* body) {
  return kivo::record::validate<SearchRequest>(json::parse(body));
}

void BM_WrapperWithFilters(benchmark::State& state) {
  const json::value source = issues(10000);
  json::value slot;
  auto handler = make_route_handler(
      "search_issues", [&slot](const SearchRequest&) { return HandlerResult(std::move(slot)); },
      {"request"});
  auto wrapper = wrap_response(handler);
  CallArgs args;
  args.add("request", Arg::of(request(R"({
    "response_fields": ["number", "title", "user.login"],
    "response_filters": [
      {"type": "string", "field_name": "state", "value": "open"},
      {"type": "date_range", "field_name": "created_at", "from_date": "2024-03-01", "to_date": "2024-10-31T23:59:59Z"},
      {"type": "string_list", "root": "labels", "field_name": "name", "values": ["bug", "question"]}
    ]})")));
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    slot = source;  // the handler's fresh result, made outside the timing
    state.ResumeTiming();
    WrappedResponse r = (*wrapper)(args);
    kept = r.data.as_array().size();
    benchmark::DoNotOptimize(r);
    // Released after the answer is sent; measured by BM_ReleaseHandlerResult.
    state.PauseTiming();
    r = WrappedResponse();
    state.ResumeTiming();
  }
  state.counters["items_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_WrapperWithFilters)->Unit(benchmark::kMillisecond);

// Freeing a 10,000-item handler result, which any server pays once the answer is out.
void BM_ReleaseHandlerResult(benchmark::State& state) {
  const json::value source = issues(10000);
  for (auto _ : state) {
    state.PauseTiming();
    json::value copy = source;
    state.ResumeTiming();
    copy = nullptr;
  }
}
BENCHMARK(BM_ReleaseHandlerResult)->Unit(benchmark::kMillisecond);

void BM_FiltersOnly(benchmark::State& state) {
  const json::value source = issues(10000);
  SearchRequest r = request(R"({"response_filters": [
      {"type": "string", "field_name": "state", "value": "open"},
      {"type": "date_range", "field_name": "created_at", "from_date": "2024-03-01", "to_date": "2024-10-31T23:59:59Z"},
      {"type": "string_list", "root": "labels", "field_name": "name", "values": ["bug", "question"]}]})");
  for (auto _ : state) {
    state.PauseTiming();
    json::value data = source;
    std::vector<json::value> retained;
    state.ResumeTiming();
    json::value out = kivo::common::filter::filter_items_by_custom_fields(
        std::move(data), *r.response_filters, &retained);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = nullptr;
    retained.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FiltersOnly)->Unit(benchmark::kMillisecond);

void BM_WrapperSmallResult(benchmark::State& state) {
  auto handler = make_route_handler(
      "get_user",
      [](const SearchRequest& r) {
        return json::value(
            json::object{{"login", "octocat"}, {"id", 1}, {"repo", r.repo}, {"site_admin", false}});
      },
      {"request"});
  auto wrapper = wrap_response(handler);
  CallArgs args;
  args.add("request", Arg::of(request(R"({"repo": "o/r"})")));
  for (auto _ : state) benchmark::DoNotOptimize((*wrapper)(args));
}
BENCHMARK(BM_WrapperSmallResult)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
