// At the open-files limit, idle keep-alive connections give up their descriptors so that a new
// caller is served, and callers beyond what the descriptors allow wait to be accepted instead of
// failing. Its own binary: it lowers the limit of the whole process (or of a child).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/descriptors/budget.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/client.h"
#include "platform/http_client/places.h"
#include "platform/web/server.h"
#include "tests/support/descriptors.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::web {
namespace {

using kivo::testing::RawClient;

constexpr const char* REQUEST = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

using kivo::test_support::open_descriptors;

// Lowers the process's open-files limit to `headroom` more than it holds and fills it to one
// short of that, so that the next socket takes the last descriptor; undone when it ends.
class AlmostOutOfDescriptors {
 public:
  explicit AlmostOutOfDescriptors(std::size_t headroom) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    const rlim_t limit = open_descriptors() + headroom;
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    while (open_descriptors() + 1 < limit) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open /dev/null");
      filler_.push_back(fd);
    }
  }
  ~AlmostOutOfDescriptors() {
    for (int fd : filler_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  AlmostOutOfDescriptors(const AlmostOutOfDescriptors&) = delete;
  AlmostOutOfDescriptors& operator=(const AlmostOutOfDescriptors&) = delete;

 private:
  rlimit old_{};
  std::vector<int> filler_;
};

// Starts `server` under an open-files limit `headroom` above what the process holds, so that the
// descriptor budget it takes at start is small; the limit is put back once it has started.
void start_with_headroom(Server& server, std::size_t headroom) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lowered = old;
  lowered.rlim_cur = open_descriptors() + headroom;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  server.start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(DescriptorLimit, IdleKeepAliveConnectionsMakeRoomForANewCaller) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
  ServerOptions options;
  options.io_threads = 2;
  Server server(app, options);
  server.start();

  // Twenty callers served once and kept alive: each holds one descriptor on the server side.
  std::vector<RawClient> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().send(REQUEST));
    auto r = idle.back().read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  // Fill the process up to its limit but one: the new caller's socket takes that one, so the
  // server's accept finds none left.
  std::optional<AlmostOutOfDescriptors> full(std::in_place, 40);

  RawClient caller(server.port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.send(REQUEST));
  auto answer = caller.read_response();
  ASSERT_TRUE(answer) << "the new caller was not served at the descriptor limit";
  EXPECT_EQ(answer->status, 200);

  // The room came from the longest-idle connections.
  int closed = 0;
  for (RawClient& c : idle) closed += c.wait_closed(std::chrono::milliseconds(100)) ? 1 : 0;
  EXPECT_GE(closed, 1);

  full.reset();
  server.stop();
}

// A kept-alive connection whose next request has arrived, unread because its I/O thread is
// busy, is not one of the idle connections closed for want of descriptors.
TEST(DescriptorLimit, AnArrivedRequestIsNotClosedAsIdle) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
  app->route("GET", "/block", [](Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // holds the I/O thread
    return text_response(200, "done");
  });
  ServerOptions options;
  options.io_threads = 1;
  Server server(app, options);
  server.start();

  RawClient kept(server.port());
  ASSERT_TRUE(kept.send(REQUEST));
  ASSERT_TRUE(kept.read_response());
  RawClient blocker(server.port());
  ASSERT_TRUE(blocker.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(kept.send(REQUEST));  // arrives while the thread is held

  std::optional<AlmostOutOfDescriptors> full(std::in_place, 20);
  RawClient caller(server.port());  // its accept fails: idle connections are asked to close

  auto answer = kept.read_response();
  ASSERT_TRUE(answer) << "the request that had arrived was lost";
  EXPECT_EQ(answer->status, 200);
  full.reset();
  server.stop();
}

// Kept-alive callers that pause between requests while more callers than the descriptors allow
// wait to be accepted: the waiting ones get places as answers end connections, and no request
// sent on a kept-alive connection is lost to the server closing it.
TEST(DescriptorLimit, WaitingCallersTakeTurnsWithoutLosingKeptAliveRequests) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) {
    kivo::fiber::sleep_for(std::chrono::milliseconds(20));
    return text_response(200, "pong");
  });
  ServerOptions options;
  options.io_threads = 2;
  Server server(app, options);
  // Descriptors for a few dozen connections: the server's budget is taken at start.
  start_with_headroom(server, 160);

  constexpr int CALLERS = 100;
  constexpr int REQUESTS = 5;
  std::atomic<int> answered{0};
  std::atomic<int> lost{0};
  std::atomic<int> ended_by_answer{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.emplace_back([&] {
      std::optional<RawClient> c;
      for (int n = 0; n < REQUESTS; ++n) {
        if (!c) c.emplace(server.port());
        auto r = c->send(REQUEST) ? c->read_response() : std::nullopt;
        if (!r || r->status != 200) {
          ++lost;
          c.reset();
          continue;
        }
        ++answered;
        auto connection = r->header("connection");
        if (connection && iequals(*connection, "close")) {
          ++ended_by_answer;
          c.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the caller's own work
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(answered.load(), CALLERS * REQUESTS);
  EXPECT_GT(ended_by_answer.load(), 0);
  server.stop();
}

// Connections that send nothing, or never finish their head, while callers wait to be accepted:
// they give their places up well before their head deadline, and a new caller is served.
TEST(DescriptorLimit, ConnectionsWithoutACompleteHeadDoNotLockOutNewCallers) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
  ServerOptions options;
  options.io_threads = 2;
  Server server(app, options);
  // Places for a few dozen connections, fewer than the holders; the head deadline stays at its
  // default of 10 s.
  start_with_headroom(server, 160);

  std::vector<RawClient> holders;
  for (int i = 0; i < 45; ++i) holders.emplace_back(server.port());  // silent
  for (int i = 0; i < 25; ++i) {
    holders.emplace_back(server.port());
    ASSERT_TRUE(holders.back().send("GET /ping HTTP/1.1\r\nHo"));  // a head never finished
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  RawClient caller(server.port());
  ASSERT_TRUE(caller.send(REQUEST));
  auto answer = caller.read_response(false, std::chrono::seconds(4));
  ASSERT_TRUE(answer) << "connections without a head kept a new caller out";
  EXPECT_EQ(answer->status, 200);
  holders.clear();
  server.stop();
}

// A caller whose request comes a while after it connected (a slow client, or a request
// retransmitted after a full backlog dropped it) while callers wait beyond the descriptors: it
// is not taken for a connection that sends nothing, and is answered.
TEST(DescriptorLimit, ARequestThatComesLateIsAnsweredUnderPressure) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
  app->route("GET", "/slow", [](Request&) {
    kivo::fiber::sleep_for(std::chrono::seconds(3));
    return text_response(200, "done");
  });
  ServerOptions options;
  options.io_threads = 2;
  Server server(app, options);
  start_with_headroom(server, 160);

  RawClient late(server.port());
  ASSERT_TRUE(late.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<RawClient> busy;  // more than the places, each holding one with a slow request
  for (int i = 0; i < 80; ++i) {
    busy.emplace_back(server.port());
    ASSERT_TRUE(busy.back().send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_TRUE(late.send(REQUEST));
  auto answer = late.read_response(false, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << "the late request's connection was closed";
  EXPECT_EQ(answer->status, 200);
  busy.clear();
  server.stop();
}

// A server whose callers each wait on a slow outbound call, with descriptors for a few dozen
// of them at once: a burst of several times that is served whole, none answered 502.
TEST(DescriptorLimit, CallersBeyondTheDescriptorsWaitToBeAccepted) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::uint16_t upstream = 0;
    if (::read(to_child[0], &upstream, sizeof upstream) != sizeof upstream) ::_exit(2);
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = open_descriptors() + 256;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    auto app = std::make_shared<App>();
    app->route("GET", "/call", [upstream](Request&) {
      kivo::http::Request out;
      out.url = "http://127.0.0.1:" + std::to_string(upstream) + "/slow";
      out.connect_timeout = std::chrono::seconds(30);
      out.timeout = std::chrono::seconds(30);
      try {
        auto r = kivo::http::default_client().send(out);
        return text_response(static_cast<int>(r.status), r.body);
      } catch (const std::exception& e) {
        return text_response(502, e.what());
      }
    });
    ServerOptions options;
    options.io_threads = 2;
    Server server(app, options);
    server.start();
    const std::uint16_t port = server.port();
    if (::write(from_child[1], &port, sizeof port) != sizeof port) ::_exit(4);
    char end = 0;
    while (::read(to_child[0], &end, 1) > 0) {
    }
    server.stop();
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  auto upstream_app = std::make_shared<App>();
  upstream_app->route("GET", "/slow", [](Request&) {
    kivo::fiber::sleep_for(std::chrono::milliseconds(100));
    return text_response(200, "upstream");
  });
  Server upstream(upstream_app, ServerOptions{});
  upstream.start();
  const std::uint16_t upstream_port = upstream.port();
  ASSERT_EQ(::write(to_child[1], &upstream_port, sizeof upstream_port),
            static_cast<ssize_t>(sizeof upstream_port));
  std::uint16_t port = 0;
  ASSERT_EQ(::read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  std::vector<RawClient> callers;
  for (int i = 0; i < 400; ++i) {
    callers.emplace_back(port);
    ASSERT_TRUE(callers.back().send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::map<int, int> statuses;  // status -> answers; 0: none
  std::string failure;
  for (RawClient& c : callers) {
    auto r = c.read_response(false, std::chrono::seconds(30));
    ++statuses[r ? r->status : 0];
    if (r && r->status != 200 && failure.empty()) failure = r->body;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 400}})) << failure;

  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  upstream.stop();
}

// A server in a child process under an open-files limit `headroom` above what it holds at the
// start, answering GET /ping; it stops once the pipe to it closes.
class ServerInChild {
 public:
  explicit ServerInChild(std::size_t headroom, unsigned heads_per_peer = 32) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      rlimit lowered{};
      ::getrlimit(RLIMIT_NOFILE, &lowered);
      lowered.rlim_cur = open_descriptors() + headroom;
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
      auto app = std::make_shared<App>();
      app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
      ServerOptions options;
      options.io_threads = 2;
      options.max_unfinished_heads_per_peer = heads_per_peer;
      Server server(app, options);
      server.start();
      const std::uint16_t port = server.port();
      if (::write(from_child[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char end = 0;
      while (::read(to_child[0], &end, 1) > 0) {
      }
      server.stop();
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    if (::read(from_child[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
      throw std::runtime_error("the child's server did not start");
    ::close(from_child[0]);
  }
  ~ServerInChild() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  ServerInChild(const ServerInChild&) = delete;
  ServerInChild& operator=(const ServerInChild&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  std::uint16_t port_ = 0;
};

// Clients that each send the start of a request head, then a header line every half second and
// never the blank line that ends it; `per_address` of them from each of `addresses` loopback
// addresses (127.0.0.2 on), each connecting again at once when the server closes it.
class SlowHeads {
 public:
  SlowHeads(std::uint16_t port, int addresses, int per_address)
      : thread_([this, port, addresses, per_address] { run(port, addresses, per_address); }) {}
  ~SlowHeads() {
    stop_ = true;
    thread_.join();
  }
  SlowHeads(const SlowHeads&) = delete;
  SlowHeads& operator=(const SlowHeads&) = delete;

  int connections() const { return connections_.load(); }

 private:
  struct Slot {
    int fd = -1;
    std::uint32_t from = 0;
    bool started = false;  // the head's start was sent
  };

  void run(std::uint16_t port, int addresses, int per_address) {
    std::vector<Slot> slots(static_cast<std::size_t>(addresses * per_address));
    for (std::size_t i = 0; i < slots.size(); ++i)
      slots[i].from = 0x7F000002u + static_cast<std::uint32_t>(i) / per_address;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto open = [&](Slot& s) {
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(s.from);
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      s.started = false;
      ++connections_;
    };
    const auto drop = [](Slot& s) {
      ::close(s.fd);
      s.fd = -1;
    };
    auto next_line = std::chrono::steady_clock::now();
    std::vector<pollfd> polled(slots.size());
    while (!stop_) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].fd < 0) open(slots[i]);
        polled[i] = {slots[i].fd, static_cast<short>(slots[i].started ? POLLIN : POLLOUT), 0};
      }
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        const short events = polled[i].revents;
        char sink[256];
        if ((events & (POLLERR | POLLHUP)) != 0 ||
            ((events & POLLIN) != 0 && ::recv(s.fd, sink, sizeof sink, 0) <= 0)) {
          drop(s);
        } else if ((events & POLLOUT) != 0 && !s.started) {
          constexpr std::string_view START = "GET /ping HTTP/1.1\r\nHost: t\r\n";
          s.started = ::send(s.fd, START.data(), START.size(), MSG_NOSIGNAL) > 0;
          if (!s.started) drop(s);
        }
      }
      if (std::chrono::steady_clock::now() >= next_line) {
        next_line += std::chrono::milliseconds(500);
        for (Slot& s : slots)
          if (s.fd >= 0 && s.started) ::send(s.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
    }
    for (Slot& s : slots)
      if (s.fd >= 0) drop(s);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// At a limit of 256 open files, clients from a few dozen addresses that hold connections with
// heads they never finish: a caller that sends its request whole is answered within a second or
// two, each time, while they keep at it.
TEST(DescriptorLimit, SlowHeadsFromManyAddressesDoNotKeepCallersWaiting) {
  ServerInChild server(240);
  SlowHeads slow(server.port(), 30, 32);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slow.connections() < 30 * 32 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the heads take every place they can
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    RawClient caller(server.port());
    ASSERT_TRUE(caller.send(REQUEST));
    auto answer = caller.read_response(false, std::chrono::seconds(3));
    ASSERT_TRUE(answer) << "no answer within 3 s";
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// Callers from one address, more than the descriptors allow, each sending a whole request whose
// head is longer than one read of the socket: none is taken for an unfinished head and closed
// unanswered, however few such heads its address may hold.
TEST(DescriptorLimit, LongHeadsOfCallersBeyondTheDescriptorsAreAllAnswered) {
  ServerInChild server(160, 1);
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Long: " + std::string(9000, 'x') +
      "\r\n\r\n";
  constexpr int CALLERS = 400;
  std::vector<RawClient> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.emplace_back(server.port());
    ASSERT_TRUE(callers.back().send(request));
  }
  std::map<int, int> statuses;  // status -> answers; 0: none
  for (RawClient& c : callers) {
    auto r = c.read_response(false, std::chrono::seconds(20));
    ++statuses[r ? r->status : 0];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, CALLERS}}));
}

// The address space of the process, from /proc/self/status.
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kib) return kib * 1024;
  }
  return 0;
}

// A server that cannot make a fiber's stack for a request it has read (out of address space):
// the request is answered 503, never left without an answer.
TEST(DescriptorLimit, ARequestWhoseFiberCannotStartIsAnswered503) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than any bound set here";
#endif
  // More requests at once than the stacks a loop thread keeps ready (1024).
  constexpr int CALLERS = 1200;
  int from_child[2];
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(from_child[0]);
    auto app = std::make_shared<App>();
    app->route("GET", "/hold", [](Request&) {
      kivo::fiber::sleep_for(std::chrono::seconds(2));
      return text_response(200, "held");
    });
    ServerOptions options;
    options.io_threads = 1;
    Server server(app, options);
    server.start();
    // Room for the heap to grow, none for the stacks beyond the ready ones.
    rlimit bound{};
    bound.rlim_cur = bound.rlim_max = address_space_bytes() + (48u << 20);
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
    const std::uint16_t port = server.port();
    if (::write(from_child[1], &port, sizeof port) != sizeof port) ::_exit(4);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::_exit(0);
  }
  ::close(from_child[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  std::vector<RawClient> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.emplace_back(port);
    ASSERT_TRUE(callers.back().send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::map<int, int> statuses;  // status -> answers; 0: none
  std::string refusal;
  for (RawClient& c : callers) {
    auto r = c.read_response(false, std::chrono::seconds(10));
    ++statuses[r ? r->status : 0];
    if (r && r->status == 503) refusal = r->body;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(statuses[0], 0) << "requests read whole were left without an answer";
  EXPECT_EQ(statuses[200] + statuses[503], CALLERS);
  EXPECT_GT(statuses[503], 0) << "every fiber started: the bound did not bite";
  EXPECT_NE(refusal.find("cannot start more requests"), std::string::npos) << refusal;
}

// An upstream whose /slow answers after 200 ms, counting the calls it holds at once. Started
// after the fork, as a child forked while the parent's threads run may inherit a held lock.
struct SlowUpstream {
  std::uint16_t start() {
    auto app = std::make_shared<App>();
    app->route("GET", "/slow", [this](Request&) {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      kivo::fiber::sleep_for(std::chrono::milliseconds(200));
      running.fetch_sub(1);
      return text_response(200, "upstream");
    });
    server.emplace(app, ServerOptions{});
    server->start();
    return server->port();
  }

  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::optional<Server> server;
};

// What a burst of outbound calls in a child came to.
struct Burst {
  int served = 0;
  int failed = 0;
  std::size_t share = 0;  // the third of the limit
  std::size_t left = 0;   // descriptors the limit left when the burst began
  bool room = true;       // the child's server left more than the share
  char failure[256] = {};
};

constexpr int BURST_THREADS = 4;
constexpr int BURST_CALLS_PER_THREAD = 150;

// In a child under an open-files limit 400 above what it holds: calls from fibers on several
// threads, all at once, to `upstream`, which this process starts. With `serve`, a web server runs
// in the child, `held` callers of this process keep a connection to it each, and the burst starts
// once the server leaves outbound calls more than their share.
Burst burst_in_child(SlowUpstream& slow, bool serve, int held) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(::pipe(to_child), 0);
  EXPECT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::uint16_t upstream = 0;
    if (::read(to_child[0], &upstream, sizeof upstream) != sizeof upstream) ::_exit(2);
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = open_descriptors() + 400;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    Burst burst;
    burst.share = kivo::descriptors::outbound_share();
    std::optional<Server> server;
    if (serve) {
      auto app = std::make_shared<App>();
      app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
      ServerOptions options;
      options.io_threads = 2;
      server.emplace(app, options);
      server->start();
      const std::uint16_t port = server->port();
      char held_ready = 0;
      if (::write(from_child[1], &port, sizeof port) != sizeof port ||
          ::read(to_child[0], &held_ready, 1) != 1)
        ::_exit(4);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (kivo::http::detail::places().total() <= burst.share &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      burst.room = kivo::http::detail::places().total() > burst.share;
    }
    burst.left = lowered.rlim_cur - open_descriptors();
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < BURST_THREADS && burst.room; ++t) {
      threads.emplace_back([&] {
        kivo::fiber::run([&] {
          for (int i = 0; i < BURST_CALLS_PER_THREAD; ++i) {
            kivo::fiber::start(*kivo::fiber::current_context(), [&] {
              kivo::http::Request out;
              out.url = "http://127.0.0.1:" + std::to_string(upstream) + "/slow";
              out.connect_timeout = std::chrono::seconds(30);
              out.timeout = std::chrono::seconds(30);
              std::string error;
              try {
                auto r = kivo::http::default_client().send(out);
                if (r.status != 200) error = "status " + std::to_string(r.status);
              } catch (const std::exception& e) {
                error = e.what();
              }
              std::lock_guard lock(mutex);
              if (error.empty()) {
                ++burst.served;
              } else if (burst.failed++ == 0) {
                error.copy(burst.failure, sizeof burst.failure - 1);
              }
            });
          }
        });
      });
    }
    for (auto& t : threads) t.join();
    const bool sent = ::write(from_child[1], &burst, sizeof burst) == sizeof burst;
    ::_exit(sent ? 0 : 5);  // the server ends with the child
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::uint16_t upstream = slow.start();
  EXPECT_EQ(::write(to_child[1], &upstream, sizeof upstream),
            static_cast<ssize_t>(sizeof upstream));
  std::vector<RawClient> callers;
  if (serve) {
    std::uint16_t port = 0;
    EXPECT_EQ(::read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    for (int i = 0; i < held; ++i) {
      callers.emplace_back(port);
      EXPECT_TRUE(callers.back().send(REQUEST));
      EXPECT_TRUE(callers.back().read_response());
    }
    EXPECT_EQ(::write(to_child[1], "h", 1), 1);
  }
  Burst burst;
  EXPECT_EQ(::read(from_child[0], &burst, sizeof burst), static_cast<ssize_t>(sizeof burst));
  ::close(from_child[0]);
  ::close(to_child[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return burst;
}

// Calls from fibers on several threads, far more at once than the open-files limit leaves
// descriptors for: those beyond the outbound share wait for a place and are served, none fails
// for lack of descriptors, and no more run at once than the share.
TEST(DescriptorLimit, OutboundCallsBeyondTheShareWaitAndAreServed) {
  SlowUpstream upstream;
  const Burst burst = burst_in_child(upstream, false, 0);
  EXPECT_EQ(burst.served, BURST_THREADS * BURST_CALLS_PER_THREAD) << burst.failure;
  EXPECT_EQ(burst.failed, 0) << burst.failure;
  EXPECT_LT(burst.share, static_cast<std::size_t>(BURST_THREADS * BURST_CALLS_PER_THREAD));
  EXPECT_LE(static_cast<std::size_t>(upstream.most.load()), burst.share);
}

// Beside a web server whose connections hold few of the descriptors, outbound calls take more
// than their share at once, but no more than the limit leaves: none fails for lack of
// descriptors.
TEST(DescriptorLimit, OutboundCallsTakeWhatTheServersConnectionsLeave) {
  for (const int held : {0, 100}) {
    SCOPED_TRACE(::testing::Message() << held << " connections held");
    SlowUpstream upstream;
    const Burst burst = burst_in_child(upstream, true, held);
    ASSERT_TRUE(burst.room) << "the server left outbound calls no more than their share";
    EXPECT_EQ(burst.served, BURST_THREADS * BURST_CALLS_PER_THREAD) << burst.failure;
    EXPECT_EQ(burst.failed, 0) << burst.failure;
    const auto most = static_cast<std::size_t>(upstream.most.load());
    EXPECT_GT(most, burst.share);
    EXPECT_LE(most, burst.left);
  }
}

}  // namespace
}  // namespace kivo::web
