// (a) A folder summary counted inline over a loopback fake Drive of 20,000 files in 500 folders
//     (one page of 40 files a folder): the system's own time per file is the whole count minus
//     the time the fake spends making its answers, beside the same 500 listings fetched straight
//     from the fake with a plain HTTP client (no Drive client, no counting).
// (b) POST /api/google_drive/summarize_folder_files_by_type answered from the cache at 32
//     connections (API-key check, caller identification, integration lookup, the user-information
//     call, the cache read), beside that user-information call sent straight to the fake.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_drive/plugin.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/tasks/tasks.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_google/fake_google.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int FOLDERS = 500;
constexpr int FILES = 20000;
constexpr int CONNECTIONS = 32;
constexpr auto LOAD_TIME = std::chrono::seconds(5);
constexpr const char* ACCOUNT = "ana@example.com";

std::string folder_name(int i) { return i == 0 ? "top" : "f" + std::to_string(i); }

class Served : public kivo::test_support::PluginTest {
 public:
  Served() : PluginTest(true) {
    fake.add_refresh_token("refresh-1", ACCOUNT);
    fake.serve_userinfo();
    config_->set("GOOGLE_API_ROOT_URL", fake.root_url());
    config_->set("GOOGLE_CLIENT_ID", "fake-client-id");
    config_->set("GOOGLE_CLIENT_SECRET", "fake-client-secret");
    config_->set("KIVO_API_URL", base_url_);
    plugin = std::make_unique<kivo::google_drive::GoogleDriveApiPlugin>(bundle());
    plugin->initialize();
    serve(*plugin, kivo::test_support::Serving::HOST);
    access_token = fake.issue_access_token(ACCOUNT);
    store_record(
        "google_drive", ACCOUNT,
        json::serialize(json::object{
            {"access_token", access_token}, {"refresh_token", "refresh-1"}, {"expiry", nullptr}}),
        plugin->scope);
    kivo::google_drive::tasks::register_tasks();
    kivo::taskq::set_current_queue(
        std::make_shared<kivo::taskq::InlineTaskQueue>(kivo::taskq::TaskServices{
            host_.cache, config_,
            std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'b'))}));
    const char* types[] = {"application/pdf",
                           "text/csv",
                           "application/vnd.google-apps.document",
                           "image/png",
                           "application/vnd.google-apps.presentation",
                           "application/vnd.google-apps.form"};
    for (int i = 1; i < FOLDERS; ++i)
      tree.add(folder_name(i), kivo::google_drive::testing::FOLDER, {folder_name((i - 1) / 4)});
    for (int j = 0; j < FILES; ++j)
      tree.add("file" + std::to_string(j), types[j % 6], {folder_name(j % FOLDERS)});
    tree.install(fake);
  }
  void TestBody() override {}
  void cache_summary(const std::string& key, const std::string& value) {
    host_.cache->set(key, value, 3600);
  }

  kivo::google::auth::GoogleCredentials credentials() const {
    return kivo::google::auth::GoogleCredentials(access_token, "refresh-1", std::nullopt, config_);
  }
  kivo::http::Request summary_request() const {
    kivo::http::Request r;
    r.method = "POST";
    r.url = base_url_ + "/api/google_drive/summarize_folder_files_by_type";
    r.headers = {{"X-Api-Key", host_.caller.api_key},
                 {"Authorization", "Bearer " + host_.caller.token},
                 {"Content-Type", "application/json"}};
    r.body = R"({"folder_id": "top"})";
    r.connect_timeout = std::chrono::seconds(5);
    r.timeout = std::chrono::seconds(30);
    return r;
  }
  kivo::http::Request direct_request(const std::string& path) const {
    kivo::http::Request r;
    r.url = fake.root_url() + path;
    r.headers = {{"Authorization", "Bearer " + access_token}};
    r.connect_timeout = std::chrono::seconds(5);
    r.timeout = std::chrono::seconds(30);
    return r;
  }

  kivo::testing::FakeGoogle fake;
  kivo::google_drive::testing::DriveTree tree;
  std::unique_ptr<kivo::google_drive::GoogleDriveApiPlugin> plugin;
  std::string access_token;
};

Served& served() {
  static Served instance;
  return instance;
}

void BM_FolderSummaryInline20k(benchmark::State& state) {
  auto& s = served();
  const auto credentials = s.credentials();
  double own_ns = 0, total_ns = 0;
  std::int64_t counted = 0;
  for (auto _ : state) {
    auto cache = kivo_core::make_cache_service("memory");  // nothing cached yet
    kivo::google_drive::services::GoogleDriveFileService service(credentials);
    s.tree.reset_serving_time();
    const auto start = Clock::now();
    const auto count =
        kivo::google_drive::tasks::_process_folder_summary(ACCOUNT, "top", *cache, service);
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    total_ns += total;
    own_ns += total - static_cast<double>(s.tree.serving_time().count());
    counted = 0;
    for (const auto& [category, n] : count.summary) counted += n.as_int64();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["files_counted"] = static_cast<double>(counted);
  state.counters["own_us_per_file"] = own_ns / runs / FILES / 1000.0;
  state.counters["total_us_per_file"] = total_ns / runs / FILES / 1000.0;
}
BENCHMARK(BM_FolderSummaryInline20k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same listings, fetched and not read.
void BM_ListingsStraightToFake(benchmark::State& state) {
  auto& s = served();
  kivo::http::Client client;
  double own_ns = 0;
  for (auto _ : state) {
    s.tree.reset_serving_time();
    const auto start = Clock::now();
    for (int i = 0; i < FOLDERS; ++i) {
      const auto r = client.send(
          s.direct_request("/drive/v3/files?q=trashed%20%3D%20false%20and%20%27" + folder_name(i) +
                           "%27%20in%20parents&spaces=drive&pageSize=100"));
      if (r.status != 200) state.SkipWithError("listing failed");
    }
    own_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count() -
              static_cast<double>(s.tree.serving_time().count());
  }
  state.counters["own_us_per_file"] =
      own_ns / static_cast<double>(state.iterations()) / FILES / 1000.0;
}
BENCHMARK(BM_ListingsStraightToFake)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

struct LoadResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  long failures = 0;
};

LoadResult load(const kivo::http::Request& request) {
  std::vector<std::vector<double>> latencies(CONNECTIONS);
  std::atomic<long> failures{0};
  const auto end = Clock::now() + LOAD_TIME;
  std::vector<std::thread> threads;
  for (int c = 0; c < CONNECTIONS; ++c) {
    threads.emplace_back([&, c] {
      kivo::http::Client client;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        if (client.send(request).status != 200) ++failures;
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult out;
  out.failures = failures;
  if (all.empty()) return out;
  out.requests_per_second =
      static_cast<double>(all.size()) / std::chrono::duration<double>(LOAD_TIME).count();
  out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["requests_per_s"] = r.requests_per_second;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["failures"] = static_cast<double>(r.failures);
}

void BM_UserInfoStraightToFake32(benchmark::State& state) {
  LoadResult r;
  for (auto _ : state) r = load(served().direct_request("/oauth2/v2/userinfo"));
  report(state, r);
}

void BM_FolderSummaryCacheHit32(benchmark::State& state) {
  auto& s = served();
  s.cache_summary(kivo::google_drive::utils::get_summarize_files_cache_key(ACCOUNT, "top"),
                  R"({"documents": 6667, "spreadsheets": 3333})");
  LoadResult r;
  for (auto _ : state) r = load(s.summary_request());
  report(state, r);
}

void load_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}
BENCHMARK(BM_UserInfoStraightToFake32)->Apply(load_runs);
BENCHMARK(BM_FolderSummaryCacheHit32)->Apply(load_runs);

}  // namespace

BENCHMARK_MAIN();
