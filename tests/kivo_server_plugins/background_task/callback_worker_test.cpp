// Callback deliveries on a real `kivo worker` and Redis: one caller's silent URLs leave another
// caller's delivery its turn, and the worker ends its deliveries when it stops.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "kivo_server_plugins/common/callback.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
#include "platform/web/server.h"
#include "tests/platform/taskq/worker_process.h"
#include "tests/support/descriptors.h"

namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;
namespace cb = kivo::common::callback;
using namespace std::chrono_literals;

// Answers every POST with 200 and keeps what the worker's log held when the first one came.
class LiveReceiver {
 public:
  explicit LiveReceiver(std::function<std::string()> log)
      : app_(std::make_shared<kivo::web::App>()) {
    app_->route("POST", "/{name}", [this, log](kivo::web::Request&) {
      std::lock_guard lock(mutex_);
      if (!log_at_arrival_) log_at_arrival_ = log();
      return kivo::web::json_response(200, json::object{});
    });
    server_ = std::make_unique<kivo::web::Server>(app_, kivo::web::ServerOptions{});
    server_->start();
  }
  ~LiveReceiver() { server_->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/b"; }
  std::optional<std::string> log_at_arrival() const {
    std::lock_guard lock(mutex_);
    return log_at_arrival_;
  }

 private:
  std::shared_ptr<kivo::web::App> app_;
  std::unique_ptr<kivo::web::Server> server_;
  mutable std::mutex mutex_;
  std::optional<std::string> log_at_arrival_;  // guarded by mutex_
};

TEST(CallbackWorker, SilentUrlsOfOneCallerLeaveOthersTheirTurnAndStopEndsThem) {
  const std::string url = tq::testing::test_redis_url();
  const char* kivo = std::getenv("KIVO_BIN");
  if (url.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  if (!kivo || access(kivo, X_OK) != 0) GTEST_SKIP() << "KIVO_BIN is not set";
  const std::string prefix = tq::testing::fresh_prefix();
  const auto dir = std::filesystem::temp_directory_path() / prefix.substr(10);
  std::filesystem::create_directories(dir);
  const auto log = [&dir] {
    std::ifstream file(dir / "worker.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  // One worker process serves the callbacks queue.
  pid_t worker = tq::testing::spawn(
      {kivo, "worker", "--concurrency", "1"},
      {"KIVO_BROKER_URL=" + url, "KIVO_TASKQ_PREFIX=" + prefix, "KIVO_CACHE_URL=" + url,
       "KIVO_DATA_DIR=" + dir.string(),
       "KIVO_ENCRYPTION_KEY=" + kivo_core::EncryptionManager::generate_key_setting(),
       "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"},
      (dir / "worker.log").string());
  tq::RedisQueueOptions options;
  options.url = url;
  options.prefix = prefix;
  tq::set_current_queue(std::make_shared<tq::RedisTaskQueue>(options, tq::TaskServices{}));
  cb::register_deliver_callbacks_task();
  ASSERT_TRUE(tq::testing::eventually([] { return !tq::current_queue()->ping(3s).empty(); }))
      << log();

  // One caller: more attempts than the process runs at once, all to a peer that never answers.
  kivo::test_support::SilentListener silent;
  json::array dead;
  for (std::size_t i = 0; i < cb::MAX_PARALLEL_SENDS; ++i)
    dead.emplace_back("http://127.0.0.1:" + std::to_string(silent.port()) + "/a/" +
                      std::to_string(i));
  const std::size_t results = cb::MAX_ATTEMPTS_IN_FLIGHT / cb::MAX_PARALLEL_SENDS + 1;
  for (std::size_t i = 0; i < results; ++i)
    cb::deliver_in_background(dead, json::object{{"a", i}}, /*timeout=*/3);
  // Another caller's delivery, queued behind all of them, arrives before any of their attempts
  // has ended.
  LiveReceiver live(log);
  cb::deliver_in_background(json::array{json::string(live.url())}, json::object{{"b", 1}}, 3);
  ASSERT_TRUE(tq::testing::eventually([&] { return live.log_at_arrival().has_value(); })) << log();
  EXPECT_EQ(live.log_at_arrival()->find("failed (attempt 1/5)"), std::string::npos)
      << *live.log_at_arrival();
  // The worker logs the success once it has read the answer, a moment after the arrival.
  EXPECT_TRUE(tq::testing::eventually([&] {
    return log().find("Successfully sent callback to " + cb::callback_url_in_log(live.url())) !=
           std::string::npos;
  })) << log();

  // A stopped worker ends the deliveries still running within its bounded wait, and exits.
  kill(worker, SIGTERM);
  EXPECT_EQ(tq::testing::wait_exit(worker, 60s), 0) << log();
  EXPECT_NE(log().find("Gave up on"), std::string::npos) << log();
  tq::set_current_queue(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
