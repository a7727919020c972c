// The same prepared lookup made by fibers on I/O threads, two ways: through the pool of threads
// for blocking calls (as the store's driver makes it) and with libpq's non-blocking API, the
// fiber waiting on the connection's socket. One connection per fiber; queries per second and
// this process's CPU per query. The lookup is trivial, so the difference is the most the
// non-blocking API can save per store call.
//   bench_libpq_modes [--threads N] [--fibers "16 64"] [--seconds S]
// on the PostgreSQL of KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/fiber/fiber.h"

namespace {

using kivo::fiber::FdEvent;

constexpr const char* QUERY = "SELECT $1::int + 1";

struct Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

void check_result(PGresult* r, PGconn* pg) {
  const bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  if (r) PQclear(r);
  if (!ok) throw std::runtime_error(std::string("query failed: ") + PQerrorMessage(pg));
}

void query_on_pool(PGconn* pg, const char* value) {
  kivo::fiber::run_blocking([&] {
    const char* values[] = {value};
    check_result(PQexecPrepared(pg, "q", 1, values, nullptr, nullptr, 0), pg);
  });
}

void query_non_blocking(PGconn* pg, const char* value) {
  const char* values[] = {value};
  const int fd = PQsocket(pg);
  if (!PQsendQueryPrepared(pg, "q", 1, values, nullptr, nullptr, 0))
    throw std::runtime_error(std::string("send failed: ") + PQerrorMessage(pg));
  int flushed;
  while ((flushed = PQflush(pg)) == 1) kivo::fiber::wait_fd(fd, FdEvent::writable);
  if (flushed < 0) throw std::runtime_error(std::string("flush failed: ") + PQerrorMessage(pg));
  for (;;) {
    if (!PQconsumeInput(pg))
      throw std::runtime_error(std::string("read failed: ") + PQerrorMessage(pg));
    if (!PQisBusy(pg)) break;
    kivo::fiber::wait_fd(fd, FdEvent::readable);
  }
  PGresult* r = PQgetResult(pg);
  check_result(r, pg);
  while ((r = PQgetResult(pg)) != nullptr) PQclear(r);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `fibers` fibers over `threads` I/O threads for `seconds`; prints one row.
void run(const std::string& conninfo, bool non_blocking, unsigned threads, unsigned fibers,
         double seconds) {
  std::vector<Conn> conns(fibers);
  for (auto& c : conns) {
    c.pg = PQconnectdb(conninfo.c_str());
    if (PQstatus(c.pg) != CONNECTION_OK)
      throw std::runtime_error(std::string("connect failed: ") + PQerrorMessage(c.pg));
    PGresult* p = PQprepare(c.pg, "q", QUERY, 1, nullptr);
    if (!p || PQresultStatus(p) != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string("prepare failed: ") + PQerrorMessage(c.pg));
    PQclear(p);
    if (non_blocking) PQsetnonblocking(c.pg, 1);
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i)
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<int> failed{0};
  std::atomic<unsigned> running{fibers};
  // A fiber waiting on the pool leaves its loop no work of its own: keep the loops running.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(boost::asio::make_work_guard(*c));
  for (unsigned i = 0; i < fibers; ++i) {
    kivo::fiber::start(*contexts[i % threads], [&, pg = conns[i].pg, i] {
      const std::string value = std::to_string(i);
      try {
        while (!stop.load(std::memory_order_relaxed)) {
          if (non_blocking)
            query_non_blocking(pg, value.c_str());
          else
            query_on_pool(pg, value.c_str());
          if (measuring.load(std::memory_order_relaxed))
            done.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception& e) {
        if (failed.fetch_add(1) == 0) std::fprintf(stderr, "libpq_modes: %s\n", e.what());
      }
      running.fetch_sub(1);
    });
  }
  std::vector<std::thread> runners;
  for (auto& c : contexts) runners.emplace_back([&c] { c->run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const std::uint64_t n = done.load();
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  guards.clear();
  for (auto& t : runners) t.join();
  std::printf("%-32s %6u %10.0f %10.1f %s\n",
              non_blocking ? "libpq non-blocking, fiber waits" : "blocking pool (as the store)",
              fibers, static_cast<double>(n) / wall, n ? cpu * 1e6 / static_cast<double>(n) : 0.0,
              failed.load() ? "FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("KIVO_BENCH_PG_URL");
  if (!url || !*url) url = std::getenv("KIVO_TEST_PG_URL");
  if (!url || !*url) {
    std::printf(
        "bench_libpq_modes: no PostgreSQL (KIVO_BENCH_PG_URL or KIVO_TEST_PG_URL); skipped\n");
    return 0;
  }
  const std::string conninfo = url;
  unsigned threads = 4;
  std::string fibers = "16 64";
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads"))
      threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--fibers"))
      fibers = argv[i + 1];
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
  }
  try {
    std::printf("%-32s %6s %10s %10s\n", "mode", "fibers", "queries/s", "cpu us/q");
    std::istringstream counts(fibers);
    for (unsigned n; counts >> n;) {
      // Alternated, so that both modes see the same minutes of the machine.
      for (bool non_blocking : {false, true, false, true})
        run(conninfo, non_blocking, threads, n, seconds);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "libpq_modes: %s\n", e.what());
    return 1;
  }
  return 0;
}
