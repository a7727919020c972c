// (a) POST /api/my_app/list_notes through the served plugin (caller identification, store read,
//     platform list call, execution) at 32 connections, beside the execution sent straight to
//     the loopback platform at 32 connections: requests/s and p99 of each; the share of time
//     outside the platform is 1 - platform time / route time.
// (b) The tool load (search, tool map, request models, routes) of an app with 500 functions,
//     beside the bare search call; the target is under 200 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/acidev/plugin.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_acidev/fake_acidev.h"

namespace {

namespace json = boost::json;
using kivo::acidev::AcidevApp;
using kivo::acidev::AcidevServerPlugin;
using kivo::testing::FakeAcidev;

// One served plugin of MY_APP, with the host's caller linked.
struct Served {
  Served() {
    spdlog::set_level(spdlog::level::warn);
    for (auto& app : kivo::testing::sample_acidev_apps()) fake.add_app(std::move(app));
    config->set("ACIDEV_API_KEY", FakeAcidev::API_KEY);
    config->set("ACIDEV_BASE_URL", fake.base_url());
    kivo_core::ServiceBundle bundle = host.bundle();
    bundle.put<kivo_core::ConfigService>(config);
    plugin = std::make_unique<AcidevServerPlugin>(
        bundle, AcidevApp{"my_app", "MY_APP", std::nullopt, std::nullopt});
    plugin->ensure_tools_loaded();
    app = std::make_shared<kivo::web::App>();
    http = std::make_unique<kivo::handler::FastApiHttpHandler>(
        app, "/api/",
        std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
            host.store.verify_client_service));
    kivo::handler::FastApiHttpHandler::initialize_plugin(http.get(), *plugin);
    kivo::web::ServerOptions options;
    server = std::make_unique<kivo::web::Server>(app, options);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
    kivo::handler::ExposedDefaultHeaders headers;
    headers.x_api_key = host.caller.api_key;
    headers.authorization = "Bearer " + host.caller.token;
    plugin->user_has_integration(headers);  // links the caller
    owner = fake.linked_accounts().at(0).owner;
  }

  FakeAcidev fake;
  kivo::test_support::TestHost host;
  std::shared_ptr<kivo_core::ConfigService> config =
      std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{});
  std::unique_ptr<AcidevServerPlugin> plugin;
  std::shared_ptr<kivo::web::App> app;
  std::unique_ptr<kivo::handler::FastApiHttpHandler> http;
  std::unique_ptr<kivo::web::Server> server;
  std::string base;
  std::string owner;
};

Served& served() {
  static Served* s = new Served();  // lives until exit: benchmark threads share it
  return *s;
}

kivo::http::Request post(std::string url, std::string body, kivo::http::Headers headers) {
  kivo::http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.connect_timeout = std::chrono::seconds(5);
  r.timeout = std::chrono::seconds(30);
  return r;
}

// Latencies of one benchmark run, for its p99.
struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
  void add(std::vector<double>& mine) {
    std::lock_guard lock(mutex);
    ms.insert(ms.end(), mine.begin(), mine.end());
  }
  double p99() {
    std::lock_guard lock(mutex);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
};

void run_requests(benchmark::State& state, const kivo::http::Request& request, Latencies& all) {
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = kivo::http::default_client().send(request);
    mine.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (response.status != 200)
      state.SkipWithError(("status " + std::to_string(response.status)).c_str());
  }
  all.add(mine);
  state.SetItemsProcessed(state.iterations());  // items_per_second: requests/s of all threads
}

Latencies route_latencies, platform_latencies;

void BM_ToolRoute(benchmark::State& state) {
  Served& s = served();
  const auto request = post(
      s.base + "/api/my_app/list_notes", R"({"query": {"limit": 5}})",
      {{"X-Api-Key", s.host.caller.api_key}, {"Authorization", "Bearer " + s.host.caller.token}});
  run_requests(state, request, route_latencies);
  if (state.thread_index() == 0) state.counters["p99_ms"] = route_latencies.p99();
}

void BM_PlatformExecuteOnly(benchmark::State& state) {
  Served& s = served();
  const auto request = post(
      s.fake.base_url() + "/functions/MY_APP__LIST_NOTES/execute",
      json::serialize(json::object{{"function_input", json::parse(R"({"query": {"limit": 5}})")},
                                   {"linked_account_owner_id", s.owner}}),
      {{"X-API-KEY", FakeAcidev::API_KEY}});
  run_requests(state, request, platform_latencies);
  if (state.thread_index() == 0) state.counters["p99_ms"] = platform_latencies.p99();
}

// An app of 500 functions with nested inputs.
FakeAcidev& big_platform() {
  static FakeAcidev* fake = [] {
    auto* f = new FakeAcidev();
    kivo::testing::AcidevAppSpec big{"BIG", std::nullopt, std::nullopt, {"no_auth"}, {}};
    const json::value schema =
        kivo::testing::sample_acidev_apps()[0].functions[0].at("input_schema");
    for (int i = 0; i < 500; ++i)
      big.functions.push_back(json::object{{"name", "BIG__FUNCTION_" + std::to_string(i)},
                                           {"description", "Function number " + std::to_string(i)},
                                           {"input_schema", schema}});
    f->add_app(std::move(big));
    return f;
  }();
  return *fake;
}

void BM_ToolLoad500(benchmark::State& state) {
  FakeAcidev& fake = big_platform();
  kivo::test_support::TestHost host;
  auto config = std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
      {"ACIDEV_API_KEY", FakeAcidev::API_KEY}, {"ACIDEV_BASE_URL", fake.base_url()}});
  for (auto _ : state) {
    kivo_core::ServiceBundle bundle = host.bundle();
    bundle.put<kivo_core::ConfigService>(config);
    AcidevServerPlugin plugin(bundle, AcidevApp{"big", "BIG", std::nullopt, std::nullopt});
    if (!plugin.ensure_tools_loaded() || plugin.get_routes().size() < 500)
      state.SkipWithError("tools did not load");
  }
}

void BM_ConstructOnly(benchmark::State& state) {
  FakeAcidev& fake = big_platform();
  kivo::test_support::TestHost host;
  auto config = std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
      {"ACIDEV_API_KEY", FakeAcidev::API_KEY}, {"ACIDEV_BASE_URL", fake.base_url()}});
  for (auto _ : state) {
    kivo_core::ServiceBundle bundle = host.bundle();
    bundle.put<kivo_core::ConfigService>(config);
    AcidevServerPlugin plugin(bundle, AcidevApp{"big", "BIG", std::nullopt, std::nullopt});
    benchmark::DoNotOptimize(plugin.name);
  }
}

void BM_SearchOnly500(benchmark::State& state) {
  FakeAcidev& fake = big_platform();
  kivo::acidev::ACI aci(FakeAcidev::API_KEY, fake.base_url());
  for (auto _ : state)
    benchmark::DoNotOptimize(aci.functions.search(
        std::vector<std::string>{"BIG"}, kivo::acidev::FunctionDefinitionFormat::ANTHROPIC));
}

}  // namespace

BENCHMARK(BM_ToolRoute)->Threads(32)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PlatformExecuteOnly)->Threads(32)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ToolLoad500)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ConstructOnly)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SearchOnly500)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_MAIN();
