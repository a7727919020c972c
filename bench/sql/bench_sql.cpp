// POST /api/sql/query through the whole route of `kivo serve` (KIVO_BIN) at 32
// connections, on PostgreSQL (KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL): requests/s,
// latency percentiles, and the share of the route's time spent outside the
// database call, measured against query_sql run directly at the same concurrency.
// KIVO_BENCH_SECONDS sets the length of each run (default 10).
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback_load.h"
#include "kivo_server_plugins/sql/service/query.h"
#include "platform/http_client/client.h"

namespace {

using kivo::bench::CONNECTIONS;
using kivo::bench::env;
using kivo::bench::KivoServer;
using kivo::bench::load;
using kivo::bench::LoadResult;

namespace json = boost::json;

// Also the row count of the larger query, which reads the whole table.
constexpr int ROWS = 1000;

struct Caller {
  std::string key, token;
};

// Builds the request for setup and measured calls alike, so both pass the same key and token
// checks.
kivo::http::Request post(const std::string& url, const Caller& caller, const json::value& body) {
  kivo::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"X-Api-Key", caller.key},
               {"Authorization", "Bearer " + caller.token},
               {"Content-Type", "application/json"}};
  r.body = json::serialize(body);
  r.connect_timeout = std::chrono::seconds(5);
  r.timeout = std::chrono::seconds(60);
  return r;
}

}  // namespace

int main() {
  const std::string bin = env("KIVO_BIN");
  const std::string pg_url = env("KIVO_BENCH_PG_URL", env("KIVO_TEST_PG_URL").c_str());
  if (bin.empty() || pg_url.empty()) {
    std::printf("bench_sql: skipped (needs KIVO_BIN and KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL)\n");
    // A missing setting counts as a skip, not a failure, so the exit status stays 0.
    return 0;
  }
  const std::chrono::seconds length(std::stoi(env("KIVO_BENCH_SECONDS", "10")));
  std::random_device random;
  // The random suffix gives each run its own data directory, which is removed at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-bench-sql-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  // Every connection is served at once, so the run measures the route, not a queue.
  ::setenv("KIVO_DATA_DIR", (dir / "var").c_str(), 1);
  ::setenv("KIVO_LOG_LEVEL", "info", 1);
  ::unsetenv("KIVO_DATABASE_URL");
  ::unsetenv("KIVO_WHITELISTED_KEYS");

  // Failures are kept here instead of returned at once, so the directory is removed on either
  // path.
  int status = 0;
  try {
    // Lives inside the try block, so it is destroyed before the directory it was given is removed.
    KivoServer server(bin, dir);
    Caller caller;
    // The order matters: the key is needed to create the user, and both the key and the user's id
    // to create the token.
    caller.key = server.admin("create-client --name bench");
    const std::string user =
        server.admin("create-user --api-key " + caller.key + " --identifier bench@example.com");
    caller.token = server.admin("create-token --api-key " + caller.key + " --user-id " + user);

    auto& client = kivo::http::default_client();
    // Stores the database URL for this caller; the queries sent later carry only SQL.
    const auto stored = client.send(post(
        server.url() + "/api/sql/integrations", caller,
        json::object{{"auth_type", "custom"}, {"configuration", json::object{{"url", pg_url}}}}));
    if (stored.status != 200)
      throw std::runtime_error("storing the connection failed: " + stored.body);

    const std::string table = "kivo_bench_rows_" + std::to_string(random() % 1000000);
    const std::string query_url = server.url() + "/api/sql/query";
    // Setup statements take the same route as the measured ones. An answer other than 200 throws,
    // which ends the run through the catch below with status 1.
    const auto exec = [&](const std::string& sql) {
      const auto r = client.send(post(query_url, caller, json::object{{"query", sql}}));
      if (r.status != 200) throw std::runtime_error(sql + ": " + r.body);
    };
    exec("CREATE TABLE " + table +
         " (id int PRIMARY KEY, name text, price numeric(12,2), created timestamptz)");
    // Row g = 4, for example, is 'item 4' with price 5.00.
    exec("INSERT INTO " + table +
         " SELECT g, 'item ' || g, g * 1.25, now() FROM generate_series(1, " +
         std::to_string(ROWS) + ") AS g");

    struct Case {
      const char* name;
      std::string sql;
    };
    // SELECT 1 asks almost nothing of the database, so the route's own cost stands out; the second
    // query adds the work of carrying 1000 rows.
    const std::vector<Case> cases = {
        {"SELECT 1", "SELECT 1"},
        {"1000 rows", "SELECT id, name, price, created FROM " + table + " ORDER BY id"}};
    std::printf("sql/query on PostgreSQL through kivo serve, %d connections, %lld s per run\n",
                CONNECTIONS, static_cast<long long>(length.count()));
    std::printf("%-10s %10s %9s %9s %9s | %12s %9s | %s\n", "query", "req/s", "mean ms", "p50 ms",
                "p99 ms", "db calls/s", "db ms", "outside the db call");
    for (const auto& c : cases) {
      // The outer function prepares a client and a finished request, so building them is not part
      // of the inner call. Both are captured by value and live as long as the inner function; the
      // shared pointer lets its copies use one client.
      const LoadResult route = load(length, [&] {
        auto own = std::make_shared<kivo::http::Client>();
        const auto request = post(query_url, caller, json::object{{"query", c.sql}});
        return [own, request] {
          const auto r = own->send(request);
          if (r.status != 200) throw std::runtime_error("query failed: " + r.body);
          return true;
        };
      });
      // Runs the same SQL from this process without the route, after the route's run has finished,
      // so the two do not compete for the database.
      const LoadResult db = load(length, [&] {
        return [&] {
          kivo::sql::service::query_sql(pg_url, c.sql);
          return true;
        };
      });
      // The last column is 1 - db mean / route mean: 8 ms through the route and 6 ms direct give
      // 25 %. If the direct mean comes out higher, the share is held at 0.
      std::printf("%-10s %10.0f %9.2f %9.2f %9.2f | %12.0f %9.2f | %5.1f %%\n", c.name,
                  route.per_second, route.mean_ms, route.p50_ms, route.p99_ms, db.per_second,
                  db.mean_ms, 100.0 * std::max(0.0, 1.0 - db.mean_ms / route.mean_ms));
    }
    exec("DROP TABLE " + table);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sql: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  // With an error code this overload does not throw on a file system error, so a failed removal
  // leaves the exit status as it was.
  std::filesystem::remove_all(dir, ec);
  return status;
}
