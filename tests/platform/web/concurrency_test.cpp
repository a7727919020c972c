// Serving under a slow upstream: many requests wait on it at once, one beyond the cap is
// refused, a caller that leaves has its outbound call abandoned, and stop() drains.
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/fiber/fiber.h"
#include "platform/http_client/client.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"
#include "platform/web/server.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::web {
namespace {

using namespace std::chrono_literals;
using kivo::testing::RawClient;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

// An upstream whose answers wait until the test opens the gate. Its own server notices when
// the caller (our outbound client) goes away.
class SlowUpstream {
 public:
  SlowUpstream() {
    app_->route("GET", "/slow", [this](Request&) {
      ++arrived;
      std::unique_lock lock(mutex_);
      while (!open_) {
        if (request::cancelled()) {
          ++abandoned;
          return text_response(499, "gone");
        }
        cv_.wait_for(lock, 20ms);  // the cancel flag has no wake-up of its own
      }
      return text_response(200, "upstream answer");
    });
    ServerOptions o;
    server_ = std::make_unique<Server>(app_, o);
    server_->start();
  }
  ~SlowUpstream() {
    open();
    server_->stop();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/slow";
  }

  std::atomic<int> arrived{0};
  std::atomic<int> abandoned{0};

 private:
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  kivo::fiber::CondVar cv_;  // waiting handlers suspend their fibers
  bool open_ = false;
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void start(unsigned cap, std::chrono::milliseconds grace = ServerOptions{}.shutdown_grace) {
    app_->route("GET", "/call", [this](Request&) {
      http::Request out;
      out.url = upstream_.url();
      out.connect_timeout = 5s;
      out.timeout = 60s;
      try {
        http::Response r = http::default_client().send(out);
        return text_response(static_cast<int>(r.status), r.body);
      } catch (const http::HttpError& e) {
        if (e.kind() == http::HttpError::Kind::cancelled) ++cancelled_;
        return text_response(502, std::string(http::to_string(e.kind())));
      }
    });
    // The outbound call's failure leaves the handler.
    app_->route("GET", "/call-unguarded", [this](Request&) {
      http::Request out;
      out.url = upstream_.url();
      out.connect_timeout = 5s;
      out.timeout = 60s;
      http::Response r = http::default_client().send(out);
      return text_response(static_cast<int>(r.status), r.body);
    });
    ServerOptions o;
    o.host = "127.0.0.1";
    o.max_concurrent_requests = cap;
    o.shutdown_grace = grace;
    server_ = std::make_unique<Server>(app_, o);
    server_->start();
  }
  std::vector<RawClient> send_calls(int n) {
    std::vector<RawClient> clients;
    clients.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(server_->port());
      clients.back().send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    return clients;
  }

  SlowUpstream upstream_;
  std::atomic<int> cancelled_{0};
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::unique_ptr<Server> server_;
};

TEST_F(ConcurrencyTest, TwoHundredWaitAtOnceAndOneBeyondTheCapIsRefused) {
  start(200);
  std::vector<RawClient> clients = send_calls(200);
  // Every request is inside its handler at the same time, each waiting on the upstream.
  ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 200; })) << upstream_.arrived;

  RawClient extra(server_->port());
  extra.send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n");
  auto refused = extra.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("200 requests are in progress"), std::string::npos) << refused->body;
  EXPECT_TRUE(extra.wait_closed());

  upstream_.open();
  for (auto& c : clients) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "upstream answer");
  }
  EXPECT_EQ(upstream_.arrived, 200);  // the refused request never reached the upstream
}

// A request whose work finds no room for a fiber is answered 503, and the server goes on.
TEST_F(ConcurrencyTest, RequestWithoutRoomForItsFiberIsAnswered503) {
  start(200);
  std::vector<RawClient> held = send_calls(3);
  ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 3; }));
  const std::size_t budget = fiber::fiber_budget();
  fiber::set_fiber_budget(fiber::live_fibers());
  RawClient refused(server_->port());
  refused.send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n");
  auto answer = refused.read_response();
  fiber::set_fiber_budget(budget);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_NE(answer->body.find("cannot start more requests"), std::string::npos) << answer->body;
  EXPECT_TRUE(refused.wait_closed());
  upstream_.open();
  for (auto& c : held) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ConcurrencyTest, CallerThatLeavesHasItsOutboundCallAbandoned) {
  start(100);
  {
    RawClient leaver(server_->port());
    leaver.send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 1; }));
  }  // closes while the handler waits
  // The outbound call is aborted: the upstream sees its caller go away long before its answer.
  EXPECT_TRUE(eventually([&] { return upstream_.abandoned.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return cancelled_.load() == 1; }));

  // Pipelined requests that arrive while a handler runs are kept and served in order.
  upstream_.open();
  RawClient c(server_->port());
  c.send("GET /call HTTP/1.1\r\nHost: t\r\n\r\nGET /call HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// A caller that goes away is no server error: nothing is logged at error level for it.
TEST_F(ConcurrencyTest, CallerThatLeavesLogsNoError) {
  std::ostringstream errors;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(errors);
  sink->set_level(spdlog::level::err);
  auto logger = kivo::log::named("kivo.web");
  logger->sinks().push_back(sink);
  start(100);
  {
    RawClient leaver(server_->port());
    leaver.send("GET /call-unguarded HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return upstream_.abandoned.load() == 1; }));
  server_->stop();  // the handler has ended
  logger->sinks().pop_back();
  EXPECT_EQ(errors.str(), "");
}

TEST_F(ConcurrencyTest, StopDrainsTwoHundredSlowRequests) {
  start(4096);
  std::vector<RawClient> clients = send_calls(200);
  ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 200; }));
  std::thread stopper([&] { server_->stop(); });
  // New connections are refused once stopping; the in-flight ones still get their answers.
  EXPECT_TRUE(eventually([&] { return !RawClient(server_->port()).connected(); }));
  upstream_.open();
  for (auto& c : clients) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("connection"), "close");
  }
  stopper.join();
  EXPECT_EQ(cancelled_, 0);
}

// Past the grace period the server closes the connections still busy: their handlers' outbound
// calls, waiting on an upstream that never answers, end cancelled and stop() returns.
TEST_F(ConcurrencyTest, StopAbortsOutboundCallsStillWaitingAfterTheGrace) {
  start(4096, 200ms);
  std::vector<RawClient> clients = send_calls(50);
  ASSERT_TRUE(eventually([&] { return upstream_.arrived.load() == 50; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->stop();
    stopped = true;
  });
  const bool ended = eventually([&] { return stopped.load(); });
  if (!ended) upstream_.open();  // lets a stuck stop() end, so the test fails instead of hanging
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(cancelled_.load(), 50);
  // The aborted calls closed their connections: the upstream sees its callers go away.
  EXPECT_TRUE(eventually([&] { return upstream_.abandoned.load() == 50; }));
}

}  // namespace
}  // namespace kivo::web
