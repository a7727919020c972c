// Callback delivery against a local sink on loopback, and the callback URL store on the memory
// and Redis caches.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/http_url.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/record/types.h"
#include "platform/request/context.h"
#include "platform/taskq/redis_queue.h"
#include "platform/taskq/task.h"
#include "platform/web/server.h"
#include "tests/support/descriptors.h"
#include "tests/support/fiber_thread.h"
#include "tests/support/process.h"

namespace json = boost::json;
using namespace kivo::common::callback;

namespace {

constexpr const char* LOGGER = "kivo_server_plugins.common.callback";

// POST /ok answers 200, /fail 500, /missing 404, /flaky 500 once and then 200, /redirect 302 to
// /ok, /hang holds the request until release(). Every request is recorded when it arrives.
class Sink {
 public:
  Sink() : app_(std::make_shared<kivo::web::App>()) {
    app_->route("POST", "/{mode}", [this](kivo::web::Request& req) {
      const std::string mode = req.path_params.at("mode");
      int seen = 0;
      {
        std::lock_guard lock(mutex_);
        received_[mode].push_back(req.body);
        content_types_.push_back(req.header("Content-Type").value_or(""));
        seen = static_cast<int>(received_[mode].size());
        changed_.notify_all();
      }
      if (mode == "ok") return kivo::web::json_response(200, json::object{});
      if (mode == "missing") return kivo::web::error_response(404, "no such callback");
      if (mode == "flaky") return kivo::web::json_response(seen == 1 ? 500 : 200, json::object{});
      if (mode == "redirect") return kivo::web::redirect(url("ok"), 302);
      if (mode == "hang") {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        return kivo::web::json_response(200, json::object{});
      }
      return kivo::web::error_response(500, "failing on purpose");
    });
    kivo::web::ServerOptions options;
    options.shutdown_grace = std::chrono::milliseconds(500);
    server_ = std::make_unique<kivo::web::Server>(app_, options);
    server_->start();
  }
  ~Sink() {
    release();
    server_->stop();
  }

  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + mode;
  }
  int count(const std::string& mode) const {
    std::lock_guard lock(mutex_);
    auto it = received_.find(mode);
    return it == received_.end() ? 0 : static_cast<int>(it->second.size());
  }
  std::vector<json::value> bodies(const std::string& mode) const {
    std::lock_guard lock(mutex_);
    std::vector<json::value> out;
    if (auto it = received_.find(mode); it != received_.end())
      for (const auto& b : it->second) out.push_back(json::parse(b));
    return out;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mutex_);
    return content_types_;
  }
  // Waits until `mode` has received `n` requests; false after the deadline.
  bool wait_for(const std::string& mode, int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      auto it = received_.find(mode);
      return it != received_.end() && static_cast<int>(it->second.size()) >= n;
    });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable kivo::fiber::CondVar changed_;                      // a held request suspends its fiber
  std::map<std::string, std::vector<std::string>> received_;  // guarded by mutex_
  std::vector<std::string> content_types_;                    // guarded by mutex_
  bool released_ = false;                                     // guarded by mutex_
  std::shared_ptr<kivo::web::App> app_;
  std::unique_ptr<kivo::web::Server> server_;
};

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::drop(LOGGER);
    auto logger = std::make_shared<spdlog::logger>(
        LOGGER, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    CallbackSettings settings;
    settings.address_policy = kivo::http::AddressPolicy::any;  // the sink is on loopback
    settings.sleep = [this](std::chrono::duration<double> d) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(d.count());
    };
    set_callback_settings(settings);
  }
  void TearDown() override {
    set_callback_settings(CallbackSettings::from_env());
    spdlog::drop(LOGGER);
  }
  std::vector<double> waits() {
    std::lock_guard lock(waits_mutex_);
    return waits_;
  }
  std::string log() const { return log_.str(); }

  Sink sink;
  std::ostringstream log_;
  std::mutex waits_mutex_;
  std::vector<double> waits_;  // guarded by waits_mutex_
};

// An operation that answers `result` with `urls` and counts its calls.
auto operation(json::value result, json::value urls, std::atomic<int>& calls) {
  return std::function<CallbackResult(int)>([result, urls, &calls](int) {
    ++calls;
    return CallbackResult{result, urls};
  });
}

TEST_F(CallbackTest, FiveAttemptsDoublingWaitsAndTheResultAlone) {
  std::atomic<int> calls{0};
  const json::array urls{json::string(sink.url("fail")), json::string(sink.url("flaky")),
                         json::string(sink.url("ok")), json::string(sink.url("missing"))};
  auto wrapped = with_callbacks(operation(json::object{{"n", 1}}, urls, calls));
  EXPECT_EQ(wrapped(1), json::value(json::object{{"n", 1}}));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(finish_background_deliveries());

  EXPECT_EQ(sink.count("fail"), 5);
  EXPECT_EQ(sink.count("flaky"), 2);
  EXPECT_EQ(sink.count("ok"), 1);
  EXPECT_EQ(sink.count("missing"), 5);   // client errors are retried like the others
  std::vector<double> waited = waits();  // the URLs ran side by side
  std::sort(waited.begin(), waited.end());
  EXPECT_EQ(waited, (std::vector<double>{0.5, 0.5, 0.5, 1, 1, 2, 2, 4, 4}));
  EXPECT_EQ(sink.bodies("ok").at(0), json::value(json::object{{"n", 1}}));
  for (const auto& type : sink.content_types()) EXPECT_EQ(type, "application/json");

  const std::string fail = callback_url_in_log(sink.url("fail"));
  const std::string text = log();
  for (const std::string& line :
       {"warning Callback to " + fail + " failed (attempt 1/5): HTTP status 500. Retrying in 0.5s",
        "warning Callback to " + fail + " failed (attempt 2/5): HTTP status 500. Retrying in 1.0s",
        "warning Callback to " + fail + " failed (attempt 3/5): HTTP status 500. Retrying in 2.0s",
        "warning Callback to " + fail + " failed (attempt 4/5): HTTP status 500. Retrying in 4.0s",
        "error Callback to " + fail + " failed after 5 attempts: HTTP status 500",
        "info Successfully sent callback to " + callback_url_in_log(sink.url("flaky")),
        "info Successfully sent callback to " + callback_url_in_log(sink.url("ok"))})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  // The lines name the receiver, never the URL's path.
  for (const std::string path : {"/fail", "/flaky", "/ok", "/missing"})
    EXPECT_EQ(text.find(path), std::string::npos) << path;
  EXPECT_NE(callback_url_in_log(sink.url("fail")), callback_url_in_log(sink.url("ok")));
}

TEST_F(CallbackTest, HangingSinkTimesOutAndIsGivenUp) {
  std::atomic<int> calls{0};
  auto wrapped =
      with_callbacks(operation("done", json::array{json::string(sink.url("hang"))}, calls));
  EXPECT_EQ(wrapped.call_with_timeout(0.5, 1), "done");
  EXPECT_TRUE(sink.wait_for("hang", 5));
  ASSERT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.count("hang"), 5);
  EXPECT_EQ(waits().size(), 4u);
  EXPECT_NE(log().find("error Callback to " + callback_url_in_log(sink.url("hang")) +
                       " failed after 5 attempts: "),
            std::string::npos);
}

TEST_F(CallbackTest, TheWholeDeliveryIsBounded) {
  CallbackSettings settings = callback_settings();
  settings.delivery_time_limit = std::chrono::milliseconds(300);
  set_callback_settings(settings);
  // A held attempt is cut at the bound; a failed one gets no retry that would pass it.
  const json::array outcomes =
      _deliver_callbacks({sink.url("hang"), sink.url("fail")}, json::object{}, /*timeout=*/30);
  EXPECT_EQ(sink.count("hang"), 1);
  EXPECT_EQ(sink.count("fail"), 1);
  EXPECT_EQ(waits(), std::vector<double>{});
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.at("outcome"), "failed");
  for (const std::string mode : {"hang", "fail"})
    EXPECT_NE(log().find("error Callback to " + callback_url_in_log(sink.url(mode)) +
                         " given up at the delivery's time bound after 1 attempts: "),
              std::string::npos)
        << log();
}

// A receiver that answers 200 with `head` and then body bytes without end (up to a cap), and
// counts what it managed to write before the other side closed.
class EndlessReceiver {
 public:
  explicit EndlessReceiver(std::string head)
      : head_(std::move(head)), fd_(kivo::test_support::bind_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        serve(peer);
        ::close(peer);
      }
    });
  }
  ~EndlessReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::size_t written() const { return written_; }
  int answered() const { return answered_; }

  static constexpr std::size_t CAP = std::size_t(300) << 20;

 private:
  void serve(int peer) {
    const int small = 64 * 1024;  // little in flight, so what was written was mostly read
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string request;
    char in[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(peer, in, sizeof in, 0);
      if (n <= 0) return;
      request.append(in, static_cast<std::size_t>(n));
    }
    ++answered_;
    if (::send(peer, head_.data(), head_.size(), MSG_NOSIGNAL) < 0) return;
    const bool chunked = head_.find("chunked") != std::string::npos;
    const std::string block(60000, 'x');
    const std::string part = chunked ? fmt::format("{:x}\r\n{}\r\n", block.size(), block) : block;
    while (written_ < CAP) {
      const ssize_t n = ::send(peer, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      written_ += static_cast<std::size_t>(n);
    }
  }

  std::string head_;
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<std::size_t> written_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Only the status of a receiver's answer counts: a few KiB of its body are read, then the
// connection is closed, however long the answer.
TEST_F(CallbackTest, AReceiversLongAnswerIsNotRead) {
  for (const std::string head :
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 209715200\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    EndlessReceiver receiver(head);
    const json::array outcomes = _deliver_callbacks({receiver.url()}, json::object{}, 5.0);
    EXPECT_EQ(outcomes.at(0).at("outcome"), "delivered") << head << outcomes;
    EXPECT_EQ(receiver.answered(), 1) << head;
    EXPECT_LT(receiver.written(), std::size_t(16) << 20) << head;
    EXPECT_NE(log().find("info Successfully sent callback to " +
                         callback_url_in_log(receiver.url()) + "\n"),
              std::string::npos)
        << log();
  }
}

TEST_F(CallbackTest, PayloadShapes) {
  const struct {
    json::value result;
    json::value body;
  } cases[] = {
      {json::parse(R"({"a": [1]})"), json::parse(R"({"a": [1]})")},
      {json::parse(R"([1, "x"])"), json::parse(R"({"data": [1, "x"]})")},
      {"text", json::parse(R"({"result": "text"})")},
      {nullptr, json::parse(R"({"result": null})")},
      {5, json::parse(R"({"result": 5})")},
  };
  for (const auto& c : cases)
    _process_callbacks_sync(json::array{json::string(sink.url("ok"))}, c.result);
  const auto bodies = sink.bodies("ok");
  ASSERT_EQ(bodies.size(), std::size(cases));
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], cases[i].body) << i;

  // The task that delivers on a worker posts the same body.
  register_deliver_callbacks_task();
  const auto task =
      kivo::taskq::TaskRegistry::global().lookup(std::string(DELIVER_CALLBACKS_TASK_NAME));
  ASSERT_TRUE(task);
  kivo::taskq::EffectiveOptions options = kivo::taskq::resolve_options(task->options, {});
  kivo::taskq::TaskServices services;
  kivo::taskq::TaskContext context("t1", 0, options, services);
  // It hands the delivery to the process's loop and returns at once.
  EXPECT_EQ(
      task->function(
          context,
          json::array{json::array{json::string(sink.url("ok"))}, json::object{{"t", 1}}, 1.0}, {}),
      json::value(nullptr));
  ASSERT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.bodies("ok").size(), std::size(cases) + 1);
  EXPECT_EQ(sink.bodies("ok").back(), json::parse(R"({"t": 1})"));
}

TEST_F(CallbackTest, UrlsAreDeliveredIndependently) {
  std::atomic<int> calls{0};
  const json::array urls{json::string(sink.url("hang")), json::string(sink.url("ok"))};
  auto wrapped = with_callbacks(operation(1, urls, calls));
  // The answer comes at once; the deliveries run in the background.
  EXPECT_EQ(wrapped(0), json::value(1));
  // The second URL is served while the first is still held.
  EXPECT_TRUE(sink.wait_for("ok", 1));
  EXPECT_TRUE(sink.wait_for("hang", 1));
  sink.release();
  ASSERT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.count("hang"), 1);
  EXPECT_EQ(sink.count("ok"), 1);
}

TEST_F(CallbackTest, RefusedTargetsAreFinalAndNoRedirects) {
  CallbackSettings strict;  // the default: private and loopback peers are refused
  strict.sleep = [this](std::chrono::duration<double> d) {
    std::lock_guard lock(waits_mutex_);
    waits_.push_back(d.count());
  };
  set_callback_settings(strict);
  EXPECT_FALSE(_send_callback_sync(sink.url("ok"), json::object{}));
  EXPECT_EQ(sink.count("ok"), 0);
  // A name that resolves to loopback is refused when connecting, once, and reported.
  const std::string named = "http://localhost:" + std::to_string(sink.port()) + "/ok?k=s3cret";
  const json::array outcomes = _deliver_callbacks({named}, json::object{}, 1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("outcome"), "refused");
  EXPECT_EQ(outcomes[0].at("url"),
            json::value("http://localhost:" + std::to_string(sink.port()) + "/ok"));

  SetUp();  // loopback allowed again
  EXPECT_FALSE(_send_callback_sync("ftp://127.0.0.1:" + std::to_string(sink.port()) + "/ok",
                                   json::object{}));
  EXPECT_FALSE(_send_callback_sync("file:///etc/passwd", json::object{}));
  EXPECT_EQ(waits(), std::vector<double>{});  // none of these was retried
  // A redirect answers below 400 and counts as delivered; its target is never posted to.
  EXPECT_TRUE(_send_callback_sync(sink.url("redirect"), json::object{}));
  EXPECT_EQ(sink.count("ok"), 0);
  // Tokens in a callback URL stay out of the log.
  EXPECT_TRUE(_send_callback_sync(sink.url("ok") + "?token=s3cret", json::object{}));
  EXPECT_EQ(log().find("s3cret"), std::string::npos) << log();
}

TEST_F(CallbackTest, NothingIsPostedWithoutUrlsOrResult) {
  std::atomic<int> calls{0};
  for (const json::value& urls :
       {json::value(nullptr), json::value(json::array()), json::value(""), json::value("[]")}) {
    auto wrapped = with_callbacks(operation("r", urls, calls));
    EXPECT_EQ(wrapped(0), "r");
  }
  EXPECT_EQ(log(), "");
  auto failing = with_callbacks(std::function<CallbackResult(int)>(
      [](int) -> CallbackResult { throw std::runtime_error("search failed"); }));
  EXPECT_THROW(failing(0), std::runtime_error);
  // Bytes that are not UTF-8 end the processing with one error and nothing raised.
  _process_callbacks_sync(json::string("\xff"), 1);
  EXPECT_NE(log().find("error Error processing sync callbacks: "), std::string::npos);
  EXPECT_EQ(sink.count("ok"), 0);
}

TEST_F(CallbackTest, DeliveryOutlivesTheCallersRequest) {
  std::atomic<int> calls{0};
  auto wrapped = with_callbacks(operation(1, json::array{json::string(sink.url("ok"))}, calls));
  {
    // The caller went away: its own outbound calls stop, the delivery does not.
    kivo::fiber::CancelFlag gone;
    gone.cancel();
    kivo::request::CancelScope scope(&gone);
    EXPECT_EQ(wrapped(0), json::value(1));
  }
  ASSERT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.count("ok"), 1);
}

TEST_F(CallbackTest, ShutdownWaitsABoundedTimeThenStopsEveryAttempt) {
  std::atomic<int> calls{0};
  // More URLs than are posted to at once: the last ones wait for a turn.
  json::array urls;
  for (std::size_t i = 0; i < MAX_PARALLEL_SENDS + 3; ++i) urls.emplace_back(sink.url("hang"));
  auto wrapped = with_callbacks(operation(1, urls, calls));
  EXPECT_EQ(wrapped.call_with_timeout(30, 0), json::value(1));
  ASSERT_TRUE(sink.wait_for("hang", static_cast<int>(MAX_PARALLEL_SENDS)));
  EXPECT_FALSE(finish_background_deliveries(std::chrono::milliseconds(100)));
  // The held attempts ended at the give-up, no other attempt or URL followed.
  EXPECT_TRUE(finish_background_deliveries(std::chrono::milliseconds(0))) << log();
  EXPECT_EQ(sink.count("hang"), static_cast<int>(MAX_PARALLEL_SENDS));
  EXPECT_EQ(waits(), std::vector<double>{});
  const std::string text = log();
  EXPECT_NE(text.find("warning Gave up on 1 callback deliveries still running at shutdown"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error Callback to " + callback_url_in_log(sink.url("hang")) +
                      " abandoned at shutdown after 1 attempts: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error Callback to " + callback_url_in_log(sink.url("hang")) +
                      " abandoned at shutdown after 0 attempts\n"),
            std::string::npos)
      << text;
  // The give-up line comes after what the abandoned deliveries logged.
  EXPECT_GT(text.find("Gave up on"), text.rfind("abandoned at shutdown"));

  // Deliveries started later are not stopped by the earlier give-up.
  auto later = with_callbacks(operation(1, json::array{json::string(sink.url("ok"))}, calls));
  EXPECT_EQ(later(0), json::value(1));
  ASSERT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.count("ok"), 1);
}

// Makes the calling thread's requests those of the caller with `key`, while it lives.
class AsCaller {
 public:
  explicit AsCaller(std::string key) : scope_(&context_) {
    context_.caller = std::make_shared<kivo_core::Caller>(std::move(key));
  }

 private:
  kivo::request::Context context_;
  kivo::request::Scope scope_;
};

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A port on loopback where nothing listens.
std::uint16_t closed_port() {
  kivo::web::Server probe(std::make_shared<kivo::web::App>(), kivo::web::ServerOptions{});
  probe.start();
  const std::uint16_t port = probe.port();
  probe.stop();
  return port;
}

// Thousands of deliveries of one caller to peers that refuse them are records, not fibers: the
// process's fibers and mappings stay flat, another caller's delivery has its turn at once, and
// past the bound of waiting deliveries a request is refused with 503.
TEST_F(CallbackTest, ThousandsOfDeliveriesWaitAsRecordsAndShareTheTurnsByCaller) {
  CallbackSettings settings = callback_settings();
  settings.sleep = nullptr;  // real waits between attempts
  set_callback_settings(settings);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  json::array urls;
  for (int i = 0; i < 20; ++i) urls.emplace_back(dead + "/hook/" + std::to_string(i) + "/s3cret");
  const std::size_t fibers_before = kivo::fiber::live_fibers();
  {
    AsCaller first("first-caller-key");
    for (int i = 0; i < 2500; ++i) deliver_in_background(urls, json::object{{"i", i}}, 1.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first attempts fail
  EXPECT_LE(kivo::fiber::live_fibers(), fibers_before + MAX_ATTEMPTS_IN_FLIGHT + 5);
  EXPECT_LT(mappings(), 20000u);

  const auto sent = std::chrono::steady_clock::now();
  {
    AsCaller second("second-caller-key");
    deliver_in_background(json::array{json::string(sink.url("ok"))}, json::object{}, 1.0);
  }
  ASSERT_TRUE(sink.wait_for("ok", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));

  // Waiting deliveries are bounded: past the bound a request's delivery is refused.
  AsCaller third("third-caller-key");
  std::size_t taken = 0;
  try {
    for (; taken < MAX_QUEUED_DELIVERIES + 1; ++taken)
      deliver_in_background(json::array{json::string(dead + "/x")}, json::object{}, 1.0);
  } catch (const kivo_core::DependencyUnavailableException& e) {
    EXPECT_EQ(e.status_code(), 503);
  }
  EXPECT_LT(taken, MAX_QUEUED_DELIVERIES + 1);
  EXPECT_GE(taken, MAX_QUEUED_DELIVERIES - 2500);
  EXPECT_FALSE(finish_background_deliveries(std::chrono::milliseconds(0)));
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
  EXPECT_EQ(log().find("/hook/"), std::string::npos);
}

// The waiting deliveries are shared by caller: one caller past its share is refused, the others
// keep their room; room kept before a request's work is there for its delivery afterwards.
TEST_F(CallbackTest, WaitingDeliveriesAreSharedByCallerAndRoomIsKeptForTheWork) {
  // The first delivery's wait holds the delivery thread, so none of those below is admitted
  // meanwhile and the waiting ones can be counted.
  std::mutex pause_mutex;
  std::condition_variable pause_changed;
  bool paused = false, resumed = false;
  CallbackSettings settings = callback_settings();
  settings.sleep = [&](std::chrono::duration<double>) {
    std::unique_lock lock(pause_mutex);
    paused = true;
    pause_changed.notify_all();
    pause_changed.wait(lock, [&] { return resumed; });
  };
  set_callback_settings(settings);
  deliver_in_background(json::array{json::string(sink.url("fail"))}, json::object{}, 5.0);
  {
    std::unique_lock lock(pause_mutex);
    ASSERT_TRUE(pause_changed.wait_for(lock, std::chrono::seconds(20), [&] { return paused; }));
  }
  settings.sleep = nullptr;
  set_callback_settings(settings);
  const auto resume = [&] {
    std::lock_guard lock(pause_mutex);
    resumed = true;
    pause_changed.notify_all();
  };
  // The delivery thread goes on however the test ends.
  struct AtEnd {
    std::function<void()> call;
    ~AtEnd() { call(); }
  } resumed_at_end{resume};

  const json::array held{json::string(sink.url("hang"))};
  const auto context = [](const std::string& key) {
    auto made = std::make_unique<kivo::request::Context>();
    made->caller = std::make_shared<kivo_core::Caller>(key);
    return made;
  };
  // Deliveries of the caller of `request` until one is refused (or `most` are taken).
  const auto fill = [&](kivo::request::Context& request, std::size_t most) {
    kivo::request::Scope scope(&request);
    std::size_t taken = 0;
    try {
      for (; taken < most; ++taken) deliver_in_background(held, json::object{}, 30.0);
    } catch (const kivo_core::DependencyUnavailableException& e) {
      EXPECT_EQ(e.status_code(), 503);
      EXPECT_EQ(e.message(), "This server has too many callback deliveries waiting; retry later");
    }
    return taken;
  };
  const auto first = context("first-caller-key"), second = context("second-caller-key"),
             third = context("third-caller-key"), fourth = context("fourth-caller-key"),
             fifth = context("fifth-caller-key");

  EXPECT_EQ(fill(*first, MAX_QUEUED_DELIVERIES), CALLER_QUEUED_SHARE);
  {
    // A request of that caller is refused before its work runs.
    kivo::request::Scope scope(first.get());
    std::atomic<int> calls{0};
    auto wrapped = with_callbacks(operation(1, held, calls));
    EXPECT_THROW(
        {
          const DeliveryRoom room(held);
          wrapped(0);
        },
        kivo_core::DependencyUnavailableException);
    EXPECT_EQ(calls, 0);
  }
  // Another caller's delivery is taken.
  {
    kivo::request::Scope scope(second.get());
    EXPECT_NO_THROW(
        deliver_in_background(json::array{json::string(sink.url("ok"))}, json::object{}, 5.0));
  }

  // Room kept before the work is the delivery's, however full the queue is by then; room not
  // used goes back when its scope ends.
  std::optional<DeliveryRoom> kept, given_back;
  {
    kivo::request::Scope scope(third.get());
    kept.emplace(held);
  }
  {
    kivo::request::Scope scope(fourth.get());
    given_back.emplace(std::optional<std::vector<std::string>>({sink.url("hang")}));
  }
  EXPECT_EQ(fill(*fifth, MAX_QUEUED_DELIVERIES), MAX_QUEUED_DELIVERIES - CALLER_QUEUED_SHARE - 3);
  {
    kivo::request::Scope scope(third.get());
    EXPECT_NO_THROW(deliver_in_background(held, json::object{}, 30.0));
  }
  kept.reset();  // its room was taken: nothing goes back
  EXPECT_EQ(fill(*fifth, 1), 0u);
  given_back.reset();
  EXPECT_EQ(fill(*fifth, 2), 1u);
  {
    // Without callback URLs, or outside a request, no room is taken.
    kivo::request::Scope scope(first.get());
    EXPECT_NO_THROW(DeliveryRoom(json::value(nullptr)));
    EXPECT_NO_THROW(DeliveryRoom(json::array()));
  }
  EXPECT_NO_THROW(DeliveryRoom{held});

  resume();
  EXPECT_TRUE(sink.wait_for("ok", 1));  // the second caller's delivery is made
  EXPECT_FALSE(finish_background_deliveries(std::chrono::milliseconds(0)));
}

// A delivery's message stays pending while it runs: the worker killed in the middle of it (its
// processes with it), or stopped and giving it up after its bounded wait, the next worker makes
// the delivery again.
TEST_F(CallbackTest, ADeliveryOfAKilledOrStoppedWorkerIsMadeByTheNextWorker) {
  const char* kivo = std::getenv("KIVO_BIN");
  const char* redis = std::getenv("KIVO_TEST_REDIS_URL");
  if (!kivo || !redis) GTEST_SKIP() << "KIVO_BIN and KIVO_TEST_REDIS_URL are not set";
  register_deliver_callbacks_task();
  for (const int signal : {SIGKILL, SIGTERM}) {
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(signal);
    const std::string prefix = "kivo:test:callbacks:" + name;
    const auto dir = std::filesystem::temp_directory_path() / ("callbacks-" + name);
    std::filesystem::create_directories(dir);
    const std::vector<std::string> env{
        std::string("KIVO_BROKER_URL=") + redis, std::string("KIVO_CACHE_URL=") + redis,
        "KIVO_TASKQ_PREFIX=" + prefix, "KIVO_DATA_DIR=" + dir.string(),
        "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"};
    const auto start_worker = [&](const std::string& log) {
      return kivo::test_support::spawn({kivo, "worker", "--concurrency", "1"}, env,
                                       (dir / log).string());
    };
    const auto log_of = [&dir](const std::string& log) {
      std::ifstream file(dir / log);
      return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    kivo::taskq::RedisQueueOptions broker;
    broker.url = redis;
    broker.prefix = prefix;
    kivo::taskq::RedisTaskQueue queue(broker, {});
    const auto workers_ready = [&] {
      return kivo::test_support::eventually(
          [&] { return queue.ping(std::chrono::seconds(3)).size() >= 2; });
    };
    Sink receiver;

    pid_t worker = start_worker("first.log");
    ASSERT_TRUE(workers_ready());
    queue.delay(
        kivo::taskq::Task(std::string(DELIVER_CALLBACKS_TASK_NAME)),
        {json::array{json::string(receiver.url("hang"))}, json::object{{"n", 1}}, 30.0, ""});
    ASSERT_TRUE(receiver.wait_for("hang", 1));
    ::kill(worker, signal);  // killed: its worker processes die with it
    const int status = kivo::test_support::wait_exit(worker);
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(log_of("first.log").find("Gave up on 1 callback deliveries"), std::string::npos)
          << log_of("first.log");
    }
    const int before = receiver.count("hang");

    worker = start_worker("second.log");
    EXPECT_TRUE(kivo::test_support::eventually([&] { return receiver.count("hang") > before; },
                                               std::chrono::seconds(40)))
        << signal;
    EXPECT_EQ(receiver.bodies("hang").back(), json::parse(R"({"n": 1})"));
    ::kill(worker, SIGTERM);
    receiver.release();
    EXPECT_EQ(kivo::test_support::wait_exit(worker), 0);
    std::filesystem::remove_all(dir);
  }
}

// With a broker, a caller holding its share of a worker's waiting deliveries gets its further
// tasks put back on the broker: the worker reads on, another caller's delivery queued behind
// them all is made while the first caller's still wait, and every task put back is delivered
// later.
TEST_F(CallbackTest, AWorkerReadsPastACallerHoldingItsShare) {
  const char* kivo = std::getenv("KIVO_BIN");
  const char* redis = std::getenv("KIVO_TEST_REDIS_URL");
  if (!kivo || !redis) GTEST_SKIP() << "KIVO_BIN and KIVO_TEST_REDIS_URL are not set";
  const std::string prefix = "kivo:test:callback-share:" + std::to_string(::getpid());
  const auto dir =
      std::filesystem::temp_directory_path() / ("callback-share-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  register_deliver_callbacks_task();
  kivo::taskq::RedisQueueOptions broker;
  broker.url = redis;
  broker.prefix = prefix;
  kivo::taskq::RedisTaskQueue queue(broker, {});
  // More held deliveries of one caller than a worker keeps running and waiting.
  const std::size_t many = MAX_RUNNING_DELIVERIES + MAX_QUEUED_DELIVERIES + 100;
  const kivo::taskq::Task deliver{std::string(DELIVER_CALLBACKS_TASK_NAME)};
  std::vector<kivo::taskq::Signature> first;
  for (std::size_t i = 0; i < many; ++i)
    first.push_back(deliver.s({json::array{json::string(sink.url("hang"))}, json::object{{"i", i}},
                               30.0, "first-caller"}));
  queue.group(first);
  Sink other;  // a receiver of its own: the first caller's hold all the turns of theirs
  queue.delay(deliver, {json::array{json::string(other.url("ok"))}, json::object{{"second", 1}},
                        5.0, "second-caller"});

  const pid_t worker = kivo::test_support::spawn(
      {kivo, "worker", "--concurrency", "1"},
      {std::string("KIVO_BROKER_URL=") + redis, std::string("KIVO_CACHE_URL=") + redis,
       "KIVO_TASKQ_PREFIX=" + prefix, "KIVO_DATA_DIR=" + dir.string(),
       "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"},
      (dir / "worker.log").string());
  struct Stop {
    pid_t worker;
    std::filesystem::path dir;
    ~Stop() {
      ::kill(worker, SIGTERM);
      EXPECT_EQ(kivo::test_support::wait_exit(worker), 0);
      std::filesystem::remove_all(dir);
    }
  } stop{worker, dir};
  const auto worker_log = [&dir] {
    std::ifstream file(dir / "worker.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  // None of the first caller's deliveries can end before its attempts are released.
  ASSERT_TRUE(other.wait_for("ok", 1));
  EXPECT_EQ(other.bodies("ok").at(0), json::parse(R"({"second": 1})"));
  EXPECT_EQ(
      worker_log().find("Successfully sent callback to " + callback_url_in_log(sink.url("hang"))),
      std::string::npos);

  sink.release();
  const auto delivered = [&] {
    std::set<std::int64_t> seen;
    for (const auto& body : sink.bodies("hang"))
      seen.insert(body.at("i").to_number<std::int64_t>());
    return seen.size();
  };
  EXPECT_TRUE(kivo::test_support::eventually([&] { return delivered() == many; },
                                             std::chrono::seconds(120)))
      << delivered() << " of " << many;
}

// Threads of this process that run background deliveries.
int delivery_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kivo-callbacks" ? 1 : 0;
  }
  return count;
}

// A joined thread can stay listed for a moment, until the kernel has reaped it.
bool delivery_threads_gone() {
  for (int i = 0; i < 200 && delivery_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return delivery_threads() == 0;
}

TEST_F(CallbackTest, ShutdownJoinsTheDeliveryThread) {
  std::atomic<int> calls{0};
  auto held = with_callbacks(operation(1, json::array{json::string(sink.url("hang"))}, calls));
  EXPECT_EQ(held(0), json::value(1));
  ASSERT_TRUE(sink.wait_for("hang", 1));
  EXPECT_EQ(delivery_threads(), 1);
  EXPECT_FALSE(finish_background_deliveries(std::chrono::milliseconds(50)));
  EXPECT_TRUE(delivery_threads_gone());
  EXPECT_EQ(sink.count("hang"), 1);  // nothing was attempted after the stop

  // A later delivery runs on a new loop, which a finished wait joins too.
  auto later = with_callbacks(operation(1, json::array{json::string(sink.url("ok"))}, calls));
  EXPECT_EQ(later(0), json::value(1));
  EXPECT_TRUE(finish_background_deliveries());
  EXPECT_EQ(sink.count("ok"), 1);
  EXPECT_TRUE(delivery_threads_gone());
}

TEST(CallbackUrls, RefusedAtRequestTime) {
  const struct {
    std::string url;
    bool refused_always;   // whatever the address setting says
    bool refused_private;  // with KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES on
  } cases[] = {
      {"https://hooks.example.com/a?x=1", false, false},
      {"HTTP://hooks.example.com:8080/", false, false},
      {"http://93.184.216.34/x", false, false},
      {"ftp://hooks.example.com/", true, true},
      {"javascript:alert(1)", true, true},
      {"//hooks.example.com/x", true, true},
      {"/relative", true, true},
      {"", true, true},
      {"http:///x", true, true},
      {"http://hooks.example.com/a\r\nX: y", true, true},
      {"http://hooks.example.com/" + std::string(2100, 'a'), true, true},
      {"http://localhost:8080/x", false, true},
      {"http://LocalHost./x", false, true},
      {"http://api.localhost/x", false, true},
      {"http://127.0.0.1/x", false, true},
      {"http://10.1.2.3/x", false, true},
      {"http://192.168.0.1/x", false, true},
      {"http://169.254.169.254/latest", false, true},
      {"http://[::1]/x", false, true},
      {"http://[fe80::1]/x", false, true},
      {"http://[::ffff:127.0.0.1]/x", false, true},
      {"http://[::ffff:0:127.0.0.1]/x", false, true},
      {"http://[2002:7f00:1::1]/x", false, true},
      {"http://[64:ff9b:1::7f00:1]/x", false, true},
      {"http://[64:ff9b::a9fe:a9fe]/latest", false, true},
      {"http://[2002:5db8:d822::1]/x", false, false},
      // Numeric forms the resolver reads as IPv4 addresses.
      {"http://2130706433/x", false, true},
      {"http://0x7f000001/x", false, true},
      {"http://017700000001/x", false, true},
      {"http://127.1/x", false, true},
      {"http://0/x", false, true},
      {"http://0xA9.0376.43518/latest", false, true},
      {"http://127.1./x", false, true},
      {"http://1572395042/x", false, false},
      {"http://0x7g000001/x", false, false},
  };
  for (const auto policy :
       {kivo::http::AddressPolicy::any, kivo::http::AddressPolicy::refuse_private}) {
    CallbackSettings settings;
    settings.address_policy = policy;
    set_callback_settings(settings);
    const bool strict = policy == kivo::http::AddressPolicy::refuse_private;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url.substr(0, 60) + (strict ? " strict" : " any"));
      json::value urls = json::array{json::string(c.url)};
      if (strict ? c.refused_private : c.refused_always)
        EXPECT_THROW(validate_callback_urls(urls), kivo::record::ValueError);
      else
        EXPECT_NO_THROW(validate_callback_urls(urls));
    }
  }
  // The address refusal names its setting; long URLs are not echoed whole.
  try {
    json::value urls = json::array{"http://10.0.0.1/" + std::string(5000, 'q')};
    validate_callback_urls(urls);
    ADD_FAILURE();
  } catch (const kivo::record::ValueError& e) {
    EXPECT_LT(std::string(e.what()).size(), 300u) << e.what();
  }
  try {
    json::value urls = json::array{"http://10.0.0.1/hook"};
    validate_callback_urls(urls);
    ADD_FAILURE();
  } catch (const kivo::record::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES"),
              std::string::npos);
  }
  json::array many;
  for (std::size_t i = 0; i <= MAX_CALLBACK_URLS; ++i) many.emplace_back("https://h.example/");
  json::value too_many = many;
  try {
    validate_callback_urls(too_many);
    ADD_FAILURE();
  } catch (const kivo::record::ValueError& e) {
    EXPECT_STREQ(e.what(), "at most 20 callback URLs are accepted, 21 were given");
  }
  many.pop_back();
  json::value enough = many;
  EXPECT_NO_THROW(validate_callback_urls(enough));
  json::value none = nullptr;
  EXPECT_NO_THROW(validate_callback_urls(none));
  set_callback_settings(CallbackSettings::from_env());
}

TEST(CallbackUrls, Ipv4LiteralForms) {
  const struct {
    std::string host;
    std::optional<std::string> address;  // unset: a name, not a literal
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"10.65535", "10.0.255.255"},
      {"192.168.257", "192.168.1.1"},
      {"0300.0250.0.1", "192.168.0.1"},
      {"0xc0.0xa8.0x0.0x1", "192.168.0.1"},
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"0xffffffff", "255.255.255.255"},
      {"4294967295", "255.255.255.255"},
      {"0000000000000000000000000177.1", "127.0.0.1"},
      {"4294967296", std::nullopt},   // past 32 bits
      {"0x100000000", std::nullopt},  // past 32 bits
      {"256.1", std::nullopt},        // a leading part past one byte
      {"1.2.65536", std::nullopt},    // the last part past the bytes left
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"0x", std::nullopt},
      {"0xg1", std::nullopt},
      {"0x7f00000z", std::nullopt},
      {"08", std::nullopt},  // not an octal digit
      {"019.0.0.1", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"host1", std::nullopt},
      {"123.example.com", std::nullopt},
      {"1.2.3.com", std::nullopt},
      {"deadbeef", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_literal(c.host), c.address) << '"' << c.host << '"';
}

TEST(CallbackUrls, Parsing) {
  const struct {
    json::value input;
    std::vector<std::string> urls;
  } cases[] = {
      {nullptr, {}},
      {json::array(), {}},
      {"", {}},
      {"[]", {}},
      {R"(["http://a", "http://b"])", {"http://a", "http://b"}},
      {"http://a", {"http://a"}},
      {R"("http://a")", {R"("http://a")"}},
      {R"({"u": 1})", {R"({"u": 1})"}},
      {json::array{"http://a", "http://a"}, {"http://a", "http://a"}},
      {json::object{{"u", "http://a"}}, {}},
      {5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_callback_urls(c.input), c.urls) << c.input;
  EXPECT_THROW(_parse_callback_urls(json::string("\xff\xfe")), std::invalid_argument);
}

// The store on the memory cache and, when KIVO_TEST_REDIS_URL is set, on Redis.
class CallbackStoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "redis") {
      const char* url = std::getenv("KIVO_TEST_REDIS_URL");
      if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
      cache = kivo_core::make_cache_service(url);
    } else {
      cache = kivo_core::make_memory_cache_service();
    }
    key = "search-" + std::to_string(std::random_device{}());
  }
  void TearDown() override {
    if (cache) delete_callback_urls(*cache, key);
  }
  std::shared_ptr<kivo_core::CacheService> cache;
  std::string key;
};

TEST_P(CallbackStoreTest, SaveMergesInArrivalOrder) {
  EXPECT_EQ(get_callback_urls(*cache, key), std::vector<std::string>{});
  save_callback_urls(*cache, key, {"http://a", "http://b", "http://a"});
  save_callback_urls(*cache, key, {"http://b", "http://c"});
  save_callback_urls(*cache, key, {});
  EXPECT_EQ(get_callback_urls(*cache, key),
            (std::vector<std::string>{"http://a", "http://b", "http://c"}));
  EXPECT_EQ(cache->get("CALLBACK_URLS:" + key), R"(["http://a", "http://b", "http://c"])");
  delete_callback_urls(*cache, key);
  EXPECT_EQ(get_callback_urls(*cache, key), std::vector<std::string>{});

  // A stored plain text is one URL and stays first.
  cache->set("CALLBACK_URLS:" + key, "http://plain");
  save_callback_urls(*cache, key, {"http://d"});
  EXPECT_EQ(take_callback_urls(*cache, key),
            (std::vector<std::string>{"http://plain", "http://d"}));
  EXPECT_EQ(cache->get("CALLBACK_URLS:" + key), std::nullopt);
}

TEST_P(CallbackStoreTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(kivo::test_support::fiber_thread([&, t] {
      for (int i = 0; i < 5; ++i)
        save_callback_urls(*cache, key,
                           {"http://h/" + std::to_string(t) + "/" + std::to_string(i)});
    }));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(get_callback_urls(*cache, key).size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Caches, CallbackStoreTest, ::testing::Values("memory", "redis"));

}  // namespace
