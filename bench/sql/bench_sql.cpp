// POST /api/sql/query through the whole route of `kivo serve` (KIVO_BIN) at 32
// connections, on PostgreSQL (KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL): requests/s,
// latency percentiles, and the share of the route's time spent outside the
// database call, measured against query_sql run directly at the same concurrency.
// KIVO_BENCH_SECONDS sets the length of each run (default 10).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "kivo_server_plugins/sql/service/query.h"
#include "platform/http_client/client.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int CONNECTIONS = 32;
constexpr int ROWS = 1000;
constexpr std::chrono::seconds WARM_UP{2};

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string run(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// `kivo serve` on a free port with its own data folder.
class KivoServer {
 public:
  KivoServer(const std::string& bin, const std::filesystem::path& dir) : bin_(bin), dir_(dir) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      if (::chdir(dir.c_str()) != 0) std::_Exit(127);
      ::execl(bin.c_str(), bin.c_str(), "serve", "--port", "0", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    static constexpr std::string_view LISTENING = "listening on http://";
    std::string log;
    char buffer[4096];
    std::size_t at = std::string::npos, end = std::string::npos;
    while (at == std::string::npos || end == std::string::npos) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("kivo serve did not start:\n" + log);
      log.append(buffer, static_cast<std::size_t>(n));
      at = log.find(LISTENING);
      if (at != std::string::npos) end = log.find_first_of(" \r\n", at + LISTENING.size());
    }
    url_ = log.substr(at + 13, end - at - 13);
    // Keep draining the server's output so it never blocks on a full pipe.
    drain_ = std::thread([fd = fds[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }
  ~KivoServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();
  }
  const std::string& url() const { return url_; }

  std::string admin(const std::string& args) const {
    return run("cd '" + dir_.string() + "' && '" + bin_ + "' admin " + args + " 2>>admin.log");
  }

 private:
  std::string bin_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::thread drain_;
};

struct Caller {
  std::string key, token;
};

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

struct Result {
  double per_second = 0;
  double mean_ms = 0, p50_ms = 0, p99_ms = 0;
};

// Runs `call` on CONNECTIONS threads for `length` after a warm-up; each
// thread's call gets its own state from `make`.
Result load(std::chrono::seconds length, const std::function<std::function<void()>()>& make) {
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<double>> samples(CONNECTIONS);
  std::vector<std::thread> threads;
  for (int t = 0; t < CONNECTIONS; ++t) {
    threads.emplace_back([&, t] {
      const auto call = make();
      while (!stop) {
        const auto start = Clock::now();
        call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (measuring) samples[t].push_back(ms);
      }
    });
  }
  std::this_thread::sleep_for(WARM_UP);
  measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(length);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& thread : threads) thread.join();

  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Result r;
  if (all.empty()) return r;
  double sum = 0;
  for (const double v : all) sum += v;
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.mean_ms = sum / static_cast<double>(all.size());
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main() {
  const std::string bin = env("KIVO_BIN");
  const std::string pg_url = env("KIVO_BENCH_PG_URL", env("KIVO_TEST_PG_URL").c_str());
  if (bin.empty() || pg_url.empty()) {
    std::printf("bench_sql: skipped (needs KIVO_BIN and KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL)\n");
    return 0;
  }
  const std::chrono::seconds length(std::stoi(env("KIVO_BENCH_SECONDS", "10")));
  std::random_device random;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-bench-sql-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  // Every connection is served at once, so the run measures the route, not a queue.
  ::setenv("KIVO_WORKER_THREADS", std::to_string(CONNECTIONS).c_str(), 1);
  ::setenv("KIVO_DATA_DIR", (dir / "var").c_str(), 1);
  ::setenv("KIVO_LOG_LEVEL", "info", 1);
  ::unsetenv("KIVO_DATABASE_URL");
  ::unsetenv("KIVO_WHITELISTED_KEYS");

  int status = 0;
  try {
    KivoServer server(bin, dir);
    Caller caller;
    caller.key = server.admin("create-client --name bench");
    const std::string user =
        server.admin("create-user --api-key " + caller.key + " --identifier bench@example.com");
    caller.token = server.admin("create-token --api-key " + caller.key + " --user-id " + user);

    auto& client = kivo::http::default_client();
    const auto stored = client.send(post(
        server.url() + "/api/sql/integrations", caller,
        json::object{{"auth_type", "custom"}, {"configuration", json::object{{"url", pg_url}}}}));
    if (stored.status != 200)
      throw std::runtime_error("storing the connection failed: " + stored.body);

    const std::string table = "kivo_bench_rows_" + std::to_string(random() % 1000000);
    const std::string query_url = server.url() + "/api/sql/query";
    const auto exec = [&](const std::string& sql) {
      const auto r = client.send(post(query_url, caller, json::object{{"query", sql}}));
      if (r.status != 200) throw std::runtime_error(sql + ": " + r.body);
    };
    exec("CREATE TABLE " + table +
         " (id int PRIMARY KEY, name text, price numeric(12,2), created timestamptz)");
    exec("INSERT INTO " + table +
         " SELECT g, 'item ' || g, g * 1.25, now() FROM generate_series(1, " +
         std::to_string(ROWS) + ") AS g");

    struct Case {
      const char* name;
      std::string sql;
    };
    const std::vector<Case> cases = {
        {"SELECT 1", "SELECT 1"},
        {"1000 rows", "SELECT id, name, price, created FROM " + table + " ORDER BY id"}};
    std::printf("sql/query on PostgreSQL through kivo serve, %d connections, %lld s per run\n",
                CONNECTIONS, static_cast<long long>(length.count()));
    std::printf("%-10s %10s %9s %9s %9s | %12s %9s | %s\n", "query", "req/s", "mean ms", "p50 ms",
                "p99 ms", "db calls/s", "db ms", "outside the db call");
    for (const auto& c : cases) {
      const Result route = load(length, [&] {
        auto own = std::make_shared<kivo::http::Client>();
        const auto request = post(query_url, caller, json::object{{"query", c.sql}});
        return [own, request] {
          const auto r = own->send(request);
          if (r.status != 200) throw std::runtime_error("query failed: " + r.body);
        };
      });
      const Result db =
          load(length, [&] { return [&] { kivo::sql::service::query_sql(pg_url, c.sql); }; });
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
  std::filesystem::remove_all(dir, ec);
  return status;
}
