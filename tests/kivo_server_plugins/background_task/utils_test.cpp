// The worker probe against a real Redis and a real worker process.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "kivo_server_plugins/background_task/constant.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
#include "tests/platform/taskq/worker_process.h"
#include "tests/support/scripted_redis.h"

namespace kivo::background_task {
namespace {

namespace tq = kivo::taskq;

// Captures what the probe's logger writes.
class ProbeLog {
 public:
  // spdlog's registry is shared by the whole process and refuses a second logger of the same name,
  // so an existing one is reused. Its sinks are replaced, so that take() sees the lines of the
  // current test alone.
  ProbeLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    auto logger = spdlog::get("kivo_server_plugins.background_task.utils");
    if (!logger) {
      logger = std::make_shared<spdlog::logger>("kivo_server_plugins.background_task.utils");
      spdlog::register_logger(logger);
    }
    logger->sinks().clear();
    logger->sinks().push_back(sink);
  }
  // Returns the lines since the last call and empties the stream, which lets each step compare its
  // own output.
  std::string take() {
    auto text = stream_.str();
    stream_.str("");
    return text;
  }

 private:
  std::ostringstream stream_;
};

TEST(WorkerProbe, AnswersWhetherAWorkerIsAlive) {
  const auto url = tq::testing::test_redis_url();
  if (url.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  ProbeLog log;
  const auto prefix = tq::testing::fresh_prefix();
  tq::RedisQueueOptions options;
  options.url = url;
  options.prefix = prefix;
  auto queue = std::make_shared<tq::RedisTaskQueue>(options, tq::TaskServices{});
  // The probe without an argument asks the current queue, so this must come before the first call.
  // The fresh prefix has no worker yet, hence the first answer is false.
  tq::set_current_queue(queue);

  EXPECT_FALSE(is_worker_available());
  EXPECT_EQ(log.take(), "info Worker available: False\n");

  // Two worker processes: both answer.
  const pid_t worker = tq::testing::start_worker(url, prefix, 2);
  EXPECT_TRUE(
      tq::testing::eventually([&] { return queue->ping(std::chrono::seconds(3)).size() == 2; }));
  // Drops whatever was logged during the wait, so that the exact comparison below covers one
  // probe.
  log.take();
  EXPECT_TRUE(is_worker_available());
  EXPECT_EQ(log.take(), "info Worker available: True\n");

  // A worker that signs off stops answering at once.
  EXPECT_EQ(tq::testing::stop_worker(worker), 0);
  EXPECT_FALSE(is_worker_available());

  // A killed worker cannot sign off: it stops answering once its last answer is 3 s old.
  const pid_t killed = tq::testing::start_worker(url, prefix, 1);
  // Polling may probe several times and log a line each time; the check at the end therefore
  // searches the text and does not compare it whole.
  EXPECT_TRUE(tq::testing::eventually([] { return is_worker_available(); }));
  kill(killed, SIGKILL);
  // Waits for the killed process to be gone before the polling starts. The 5 s allowed there leave
  // room for the last answer to grow 3 s old.
  tq::testing::wait_exit(killed);
  EXPECT_TRUE(
      tq::testing::eventually([] { return !is_worker_available(); }, std::chrono::seconds(5)));
  EXPECT_NE(log.take().find("info Worker available: False\n"), std::string::npos);
  tq::set_current_queue(nullptr);
}

TEST(WorkerProbe, FailuresAnswerFalseWithAnErrorLine) {
  ProbeLog log;
  tq::set_current_queue(nullptr);
  EXPECT_FALSE(is_worker_available());  // no queue set up
  EXPECT_NE(log.take().find("error Failed to check worker availability"), std::string::npos);

  tq::RedisQueueOptions options;
  options.url = "redis://127.0.0.1:1";  // broker down
  tq::RedisTaskQueue down(options, tq::TaskServices{});
  EXPECT_FALSE(is_worker_available(down));
  const auto text = log.take();
  EXPECT_NE(text.find("error Failed to check worker availability"), std::string::npos);
  // A failed probe returns false like an idle one, but logs no verdict: the error line is what
  // tells the two apart.
  EXPECT_EQ(text.find("Worker available"), std::string::npos);

  tq::InlineTaskQueue inline_queue(tq::TaskServices{});
  EXPECT_FALSE(is_worker_available(inline_queue));
}

// A broker whose answer cannot be read has no worker: the work runs inline.
TEST(WorkerProbe, AnUnreadableAnswerIsNoWorker) {
  ProbeLog log;
  // Four Redis protocol replies of the wrong shape: an array holding an empty array, an array
  // holding the integer 1, an array header announcing 100 million elements that never follow, and
  // a string header announcing 2147483648 bytes, one more than a signed 32-bit length can hold.
  for (const std::string reply :
       {"*1\r\n*0\r\n", "*1\r\n:1\r\n", "*100000000\r\n", "$2147483648\r\n"}) {
    const kivo::test_support::ScriptedRedis redis(reply);
    tq::RedisQueueOptions options;
    options.url = redis.url();
    tq::RedisTaskQueue queue(options, tq::TaskServices{});
    EXPECT_FALSE(is_worker_available(queue)) << reply;
    const auto text = log.take();
    EXPECT_NE(text.find("error Failed to check worker availability"), std::string::npos) << reply;
    EXPECT_EQ(text.find("Worker available"), std::string::npos) << reply;
  }
}

// Ties the defaults given to the queue to the plugin's constants, so that changing one without the
// other fails.
TEST(BackgroundTaskDefaults, FeedTheQueue) {
  auto defaults = task_defaults();
  EXPECT_EQ(defaults.soft_time_limit, SOFT_TIME_LIMIT);
  EXPECT_EQ(defaults.time_limit, TIME_LIMIT);
  EXPECT_EQ(defaults.max_retries, MAX_RETRIES);
  EXPECT_EQ(defaults.default_retry_delay, DEFAULT_RETRY_DELAY);
  EXPECT_TRUE(defaults.acks_late);
  EXPECT_EQ(QUEUE, "default");
}

}  // namespace
}  // namespace kivo::background_task
