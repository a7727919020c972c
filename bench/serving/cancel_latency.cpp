// How soon work for callers who went away ends. 50 callers whose outbound calls an upstream
// holds close their connections at once: the time from each close until the upstream sees its
// connection end. With KIVO_TEST_PG_URL / KIVO_TEST_MYSQL_URL, a running statement whose caller
// goes away: the time from the cancel until the statement's call returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo_server_plugins/sql/engine.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/run.h"
#include "platform/http_client/client.h"
#include "platform/request/context.h"
#include "platform/web/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CALLERS = 50;

// Accepts connections, reads their requests, never answers; notes when each one ends.
class HoldingUpstream {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The thread starts in
  // the body because run() uses members declared after thread_.
  HoldingUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0)
      std::abort();
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() polls these descriptors, so the thread is joined before they are closed. Its poll waits
  // at most 5 ms, so stop_ is soon seen.
  ~HoldingUpstream() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  // Counts ended connections too: run() overwrites their entry with -1 and never erases it, so the
  // count does not fall.
  std::size_t connected() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  std::vector<Clock::time_point> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::uint16_t port = 0;

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      // Slot 0 is the listener, the rest the open connections. Rebuilding on each pass drops ended
      // ones and adds those just accepted.
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (int c : conns_)
          if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      // Taken before the lock and the reads, so neither adds to the figure. Connections found
      // ended in one pass share this time.
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      if (fds[0].revents & POLLIN) conns_.push_back(::accept(fd_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        // Request bytes are read and dropped; any that do not fit in the buffer wake the next poll
        // at once. Zero or an error means the connection ended.
        if (::read(fds[i].fd, buf, sizeof buf) > 0) continue;
        ends_.push_back(now);
        for (int& c : conns_)
          if (c == fds[i].fd) {
            ::close(c);
            c = -1;
          }
      }
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> conns_;  // guarded by mutex_; -1 once ended
  std::vector<Clock::time_point> ends_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-44s none ended\n", what);
    return;
  }
  // With 50 values, p50 is index 25 and p95 index 47 (50 * 95 / 100). With the 10 rounds of
  // statement(), p95 is index 9, the same as the maximum.
  std::printf("%-44s n=%zu p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", what, v.size(),
              v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back());
}

void outbound_calls() {
  // Declared before the server, so it is destroyed after it: the route's handler holds a reference
  // to it.
  HoldingUpstream upstream;
  auto app = std::make_shared<kivo::web::App>();
  app->route("GET", "/call", [&](kivo::web::Request&) {
    kivo::http::Request out;
    out.url = "http://127.0.0.1:" + std::to_string(upstream.port) + "/held";
    out.connect_timeout = std::chrono::seconds(5);
    // Far longer than the 2 s wait below, so this time-out does not end the connections being
    // measured.
    out.timeout = std::chrono::seconds(60);
    try {
      return kivo::web::text_response(200, kivo::http::default_client().send(out).body);
    } catch (const kivo::http::HttpError& e) {
      return kivo::web::text_response(502, e.what());
    }
  });
  kivo::web::Server server(app, kivo::web::ServerOptions{});
  server.start();
  std::vector<int> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.push_back(connect_to(server.port()));
    const std::string request = "GET /call HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::write(callers.back(), request.data(), request.size()) < 0) std::abort();
  }
  while (upstream.connected() < CALLERS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The upstream counts a connection at accept, when its request may not have arrived yet. The
  // pause lets the calls settle into waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto left = Clock::now();
  for (int fd : callers) ::close(fd);
  // Connections that stay open do not hang the run: after 2 s the ended ones are reported, and n
  // falls short of 50.
  const auto deadline = left + std::chrono::seconds(2);
  while (upstream.ends().size() < CALLERS && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> after;
  for (const auto& end : upstream.ends()) after.push_back(ms(end - left));
  report("outside connections closed after the callers", after);
  server.stop();
}

void statement(const char* name, const char* env, const char* sleep_sql) {
  const char* url = std::getenv(env);
  if (url == nullptr) return;
  kivo::fiber::run([&] {
    auto engine = kivo::sql::Engine::open(url, {std::chrono::seconds(5), std::chrono::seconds(60)});
    engine->execute("SELECT 1");
    std::vector<double> after;
    for (int round = 0; round < 10; ++round) {
      // A new flag for each round, since the last round's is already cancelled.
      kivo::fiber::CancelFlag caller;
      Clock::time_point cancelled;
      std::thread leaves([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelled = Clock::now();
        caller.cancel();
      });
      try {
        // Confined to the try block, so the scope is gone before the SELECT 1 below runs.
        kivo::request::CancelScope scope(&caller);
        engine->execute(sleep_sql);
      } catch (const std::exception&) {
      }
      // Taken before join(), whose wait must not count. The join then makes the thread's write to
      // cancelled visible to the subtraction.
      const auto returned = Clock::now();
      leaves.join();
      after.push_back(ms(returned - cancelled));
      // Shows that the engine still runs statements after a cancel. It stands outside the try, so
      // an exception here is not swallowed.
      engine->execute("SELECT 1");
    }
    report((std::string(name) + " statement ended after its caller left").c_str(), after);
  });
}

}  // namespace

int main() {
  outbound_calls();
  statement("PostgreSQL", "KIVO_TEST_PG_URL", "SELECT pg_sleep(10)");
  statement("MariaDB", "KIVO_TEST_MYSQL_URL", "SELECT SLEEP(10)");
  return 0;
}
