// The Redis backend against a real redis-server and real worker processes.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "platform/kivo_core/cache.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
#include "tests/platform/taskq/test_tasks.h"
#include "tests/platform/taskq/worker_process.h"

namespace kivo::taskq {
namespace {

using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

class RedisQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    url = testing::test_redis_url();
    if (url.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    testing::register_test_tasks(registry);
    prefix = testing::fresh_prefix();
    cache = kivo_core::make_cache_service(url);
    RedisQueueOptions options;
    options.url = url;
    options.prefix = prefix;
    queue = std::make_unique<RedisTaskQueue>(options, TaskServices{cache, nullptr, nullptr}, TaskDefaults{}, registry);
  }

  void TearDown() override {
    for (pid_t pid : workers) testing::stop_worker(pid);
  }

  pid_t start(int concurrency = 1, int dead_after_ms = 10000) {
    pid_t pid = testing::start_worker(url, prefix, concurrency, dead_after_ms);
    workers.push_back(pid);
    return pid;
  }

  void wait_for_workers(size_t count) {
    ASSERT_TRUE(testing::eventually([&] { return queue->ping(3s).size() >= count; })) << "workers did not start";
  }

  int stop(pid_t pid) {
    std::erase(workers, pid);
    return testing::stop_worker(pid);
  }

  // The value, or the error kind as the caller sees it again.
  static std::string outcome_text(const AsyncResult& result) {
    try {
      return "ok " + boost::json::serialize(result.get(60s));
    } catch (...) {
      auto error = capture_task_error(std::current_exception());
      return "error " + error.kind + " " + std::to_string(error.status) + " " + error.message;
    }
  }

  std::string url;
  std::string prefix;
  TaskRegistry registry;
  std::shared_ptr<kivo_core::CacheService> cache;
  std::unique_ptr<RedisTaskQueue> queue;
  std::vector<pid_t> workers;
};

TEST_F(RedisQueue, QueuedRunsMatchInlineRuns) {
  start();
  wait_for_workers(1);
  InlineTaskQueue inline_queue(TaskServices{cache, nullptr, nullptr}, TaskDefaults{}, registry);
  const std::vector<Signature> cases{
      {"test.add", array{2, 40}, {}},
      {"test.echo", array{"a", nullptr, 1.5}, object{{"zeta", 1}, {"alpha", array{2}}}},
      {"test.fail", array{"kivo"}, {}},
      {"test.fail", array{"unauthorized"}, {}},
      {"test.fail", array{"value"}, {}},
      {"test.fail", array{"not_implemented"}, {}},
      {"test.fail", array{"runtime"}, {}},
      {"test.fail", array{"int"}, {}},
      {"test.flaky", array{2}, {}},  // retried until success
      {"test.flaky", array{9}, {}},  // retried until failure
      {"test.soft", array{5000}, {}},
      {"test.hard", array{3000}, {}},  // killed by the supervisor when queued
      {"test.add", array{1, 1}, {}},   // the worker serves again after the kill
      {"test.hard_early_ack", array{3000}, {}},
      {"test.missing", {}, {}},
  };
  for (const auto& signature : cases) {
    SCOPED_TRACE(signature.task + " " + boost::json::serialize(signature.args));
    auto queued = queue->send(signature);
    EXPECT_EQ(outcome_text(queued), outcome_text(inline_queue.apply(signature)));
    EXPECT_TRUE(queued.ready());
  }
}

TEST_F(RedisQueue, GetIsBoundedWhenNoWorkerRuns) {
  auto result = queue->send(Signature{"test.add", array{1, 2}, {}});
  EXPECT_FALSE(result.ready());
  EXPECT_THROW(result.get(50ms, 10ms), ResultTimeout);
  EXPECT_TRUE(queue->ping(3s).empty());
}

TEST_F(RedisQueue, ChordAcrossTwoWorkers) {
  const pid_t first = start();
  const pid_t second = start();
  wait_for_workers(2);
  const std::string barrier = prefix + ":barrier";
  std::vector<Signature> header;
  for (int i = 0; i < 4; ++i) header.push_back(Signature{"test.barrier", array{barrier}, {}});
  auto chord = queue->chord(header, Signature{"test.collect", array{"label"}, object{{"k", 1}}});
  auto value = chord.get(60s).as_object();
  EXPECT_EQ(value.at("label"), Json("label"));
  std::set<std::int64_t> pids;
  for (const auto& pid : value.at("results").as_array()) pids.insert(pid.as_int64());
  EXPECT_EQ(pids, (std::set<std::int64_t>{first, second}));

  // Header results arrive in header order.
  auto ordered = queue->chord({Signature{"test.add", array{1, 0}, {}}, Signature{"test.add", array{2, 0}, {}},
                               Signature{"test.add", array{3, 0}, {}}},
                              Signature{"test.collect", array{"x"}, {}});
  EXPECT_EQ(boost::json::serialize(ordered.get(60s).as_object().at("results")), "[1,2,3]");

  // A header task that fails for good fails the chord with its own error kind.
  auto failing = queue->chord({Signature{"test.add", array{1, 2}, {}}, Signature{"test.flaky", array{9}, {}}},
                              Signature{"test.collect", array{"never"}, {}});
  EXPECT_THROW(failing.get(60s), std::invalid_argument);
}

TEST_F(RedisQueue, TaskOfAKilledWorkerIsFinishedByTheOther) {
  const pid_t first = start(1, 1000);
  const pid_t second = start(1, 1000);
  wait_for_workers(2);
  const std::string marker = prefix + ":started";
  auto result = queue->send(Signature{"test.marked_sleep", array{marker, 1500}, {}});
  std::optional<std::string> started;
  ASSERT_TRUE(testing::eventually([&] { return (started = cache->get(marker)).has_value(); }));
  const pid_t victim = std::stoi(*started);
  ASSERT_TRUE(victim == first || victim == second);
  kill(victim, SIGKILL);
  testing::wait_exit(victim);
  std::erase(workers, victim);
  const pid_t survivor = victim == first ? second : first;
  EXPECT_EQ(result.get(60s), Json(static_cast<std::int64_t>(survivor)));
}

TEST_F(RedisQueue, SigtermLetsTheRunningTaskFinish) {
  const pid_t pid = start();
  wait_for_workers(1);
  const std::string marker = prefix + ":started";
  auto result = queue->send(Signature{"test.marked_sleep", array{marker, 800}, {}});
  ASSERT_TRUE(testing::eventually([&] { return cache->get(marker).has_value(); }));
  EXPECT_EQ(stop(pid), 0);
  ASSERT_TRUE(result.ready());
  EXPECT_EQ(result.get(), Json(static_cast<std::int64_t>(pid)));
  EXPECT_TRUE(queue->ping(3s).empty());  // it signed off
}

TEST_F(RedisQueue, GroupKeepsOrder) {
  start(2);
  wait_for_workers(2);
  std::vector<Signature> signatures;
  for (int i = 0; i < 20; ++i) signatures.push_back(Signature{"test.add", array{i, 100}, {}});
  auto values = queue->group(signatures).get(60s);
  ASSERT_EQ(values.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], Json(i + 100));
}

TEST(RedisQueueDown, PingRaisesWithoutHanging) {
  RedisQueueOptions options;
  options.url = "redis://127.0.0.1:1";
  RedisTaskQueue queue(options, {});
  EXPECT_THROW(queue.ping(3s), std::runtime_error);
  EXPECT_THROW(queue.send(Signature{"x", {}, {}}), std::runtime_error);
}

}  // namespace
}  // namespace kivo::taskq
