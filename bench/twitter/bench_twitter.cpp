// (a) The thread chain (sort by created_at and id, one pass) over a 100-tweet search page, beside
//     copying that page: the chain must stay under 1 ms.
// (b) POST /api/twitter/tweet_search through the served plugin (API-key check, caller
//     identification, integration lookup, the Twitter call) at 32 connections, beside the same
//     search sent straight to the loopback stand-in: requests/s, p99, and the share of the time
//     spent outside the stand-in's answer. The stand-in answers at once (/0) and, like Twitter,
//     after a while (/50: 50 ms). Callers, plugin and stand-in share this process, so its CPU
//     time per request is reported too: at /0 the machine's cores are the limit, and the share
//     is then about the plugin's part of that CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/twitter/auth/token.h"
#include "kivo_server_plugins/twitter/helpers/tweets.h"
#include "kivo_server_plugins/twitter/plugin.h"
#include "platform/http_client/client.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_twitter/fake_twitter.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int CONNECTIONS = 32;
constexpr auto LOAD_TIME = std::chrono::seconds(5);

// 100 replies of one author in shuffled order: the odd ones continue the chain, each even one
// answers an older chain tweet and is left out.
json::array page() {
  json::array tweets;
  for (int i = 0; i < 100; ++i) {
    const int k = (i * 37) % 100 + 1;
    char created[32];
    std::snprintf(created, sizeof created, "2025-01-01T10:%02d:%02d.000Z", k / 60, k % 60);
    const int parent = k == 1 ? 0 : (k % 2 ? k - 2 : std::max(0, k - 3));
    tweets.push_back(json::object{
        {"id", std::to_string(1000 + k)},
        {"conversation_id", "1000"},
        {"created_at", created},
        {"author_id", "10"},
        {"text", "A reply of a thread, about as long as the replies people write there."},
        {"referenced_tweets", json::array{json::object{{"type", "replied_to"},
                                                       {"id", std::to_string(1000 + parent)}}}}});
  }
  return tweets;
}

void BM_ThreadChain100(benchmark::State& state) {
  const json::array tweets = page();
  const json::value root = json::object{{"id", "1000"}, {"conversation_id", "1000"}};
  std::size_t length = 0;
  for (auto _ : state) {
    auto thread = kivo::twitter::chain_thread(root, "1000", tweets);
    length = thread.at("data").as_array().size();
    benchmark::DoNotOptimize(thread);
  }
  state.counters["thread_length"] = static_cast<double>(length);
}
BENCHMARK(BM_ThreadChain100)->Unit(benchmark::kMicrosecond);

void BM_CopyPage100(benchmark::State& state) {
  const json::array tweets = page();
  for (auto _ : state) {
    json::array copy = tweets;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPage100)->Unit(benchmark::kMicrosecond);

// The served plugin and its stand-in, built once.
class Served : public kivo::test_support::PluginTest {
 public:
  Served() : PluginTest(true) {
    config_->set("TWITTER_API_URL", fake.root_url());
    config_->set("TWITTER_WEB_URL", fake.root_url());
    config_->set("TWITTER_CLIENT_ID", kivo::testing::FakeTwitter::CLIENT_ID);
    config_->set("TWITTER_CLIENT_SECRET", kivo::testing::FakeTwitter::CLIENT_SECRET);
    plugin = std::make_unique<kivo::twitter::TwitterApiPlugin>(bundle());
    serve(*plugin, kivo::test_support::Serving::HOST);
    const json::object answer = fake.issue_tokens("ana");
    access_token = std::string(answer.at("access_token").as_string());
    const auto tokens = kivo::twitter::token_record(answer, kivo::twitter::local_now());
    store_record("twitter", "ana", tokens.auth_string, tokens.auth_scopes);
    json::array data;
    for (int i = 0; i < 10; ++i)
      data.push_back(json::object{{"id", std::to_string(i)}, {"text", "cats are here"}});
    fake.set_search_answer(
        {{"data", std::move(data)}, {"meta", json::object{{"result_count", 10}}}});
  }
  void TestBody() override {}

  kivo::http::Request plugin_request() const {
    kivo::http::Request r;
    r.method = "POST";
    r.url = base_url_ + "/api/twitter/tweet_search";
    r.headers = {{"X-Api-Key", host_.caller.api_key},
                 {"Authorization", "Bearer " + host_.caller.token},
                 {"Content-Type", "application/json"}};
    r.body = R"({"query": "cats", "lang": "en"})";
    r.connect_timeout = std::chrono::seconds(5);
    r.timeout = std::chrono::seconds(30);
    return r;
  }
  kivo::http::Request direct_request() const {
    kivo::http::Request r;
    r.url = fake.root_url() + "/2/tweets/search/recent?query=cats%20lang%3Aen&max_results=10";
    r.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
    r.connect_timeout = std::chrono::seconds(5);
    r.timeout = std::chrono::seconds(30);
    return r;
  }

  kivo::testing::FakeTwitter fake;
  std::unique_ptr<kivo::twitter::TwitterApiPlugin> plugin;
  std::string access_token;
};

Served& served() {
  static Served instance;
  return instance;
}

struct LoadResult {
  double requests_per_second = 0;
  double mean_ms = 0;
  double p99_ms = 0;
  double cpu_us_per_request = 0;  // of the whole process: callers, plugin and stand-in
  long failures = 0;
};

double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

LoadResult load(const kivo::http::Request& request) {
  std::vector<std::vector<double>> latencies(CONNECTIONS);
  std::atomic<long> failures{0};
  const auto end = Clock::now() + LOAD_TIME;
  const double cpu_before = process_cpu_us();
  std::vector<std::thread> threads;
  for (int c = 0; c < CONNECTIONS; ++c) {
    threads.emplace_back([&, c] {
      kivo::http::Client client;  // one kept connection per caller
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const auto response = client.send(request);
        if (response.status != 200) ++failures;
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double cpu = process_cpu_us() - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult out;
  out.failures = failures;
  if (all.empty()) return out;
  double sum = 0;
  for (double v : all) sum += v;
  out.requests_per_second =
      static_cast<double>(all.size()) / std::chrono::duration<double>(LOAD_TIME).count();
  out.mean_ms = sum / static_cast<double>(all.size());
  out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  out.cpu_us_per_request = cpu / static_cast<double>(all.size());
  return out;
}

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["requests_per_s"] = r.requests_per_second;
  state.counters["mean_ms"] = r.mean_ms;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["failures"] = static_cast<double>(r.failures);
  state.counters["cpu_us_per_req"] = r.cpu_us_per_request;
}

std::map<long, LoadResult> direct_results;  // by the stand-in's delay

void BM_SearchStraightToStandIn32(benchmark::State& state) {
  served().fake.set_api_delay(std::chrono::milliseconds(state.range(0)));
  LoadResult r;
  for (auto _ : state) r = load(served().direct_request());
  direct_results[state.range(0)] = r;
  report(state, r);
}

void BM_TweetSearchEndToEnd32(benchmark::State& state) {
  served().fake.set_api_delay(std::chrono::milliseconds(state.range(0)));
  LoadResult r;
  for (auto _ : state) r = load(served().plugin_request());
  report(state, r);
  // The stand-in's answer as seen by a caller at the same concurrency, against the whole request.
  const auto& direct = direct_results[state.range(0)];
  if (r.mean_ms > 0 && direct.mean_ms > 0)
    state.counters["share_outside_stand_in"] = 1.0 - direct.mean_ms / r.mean_ms;
  if (r.cpu_us_per_request > 0 && direct.cpu_us_per_request > 0)
    state.counters["cpu_share_outside_stand_in"] =
        1.0 - direct.cpu_us_per_request / r.cpu_us_per_request;
}

void load_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}
BENCHMARK(BM_SearchStraightToStandIn32)->Arg(0)->Apply(load_runs);
BENCHMARK(BM_TweetSearchEndToEnd32)->Arg(0)->Apply(load_runs);
BENCHMARK(BM_SearchStraightToStandIn32)->Arg(50)->Apply(load_runs);
BENCHMARK(BM_TweetSearchEndToEnd32)->Arg(50)->Apply(load_runs);

}  // namespace

BENCHMARK_MAIN();
