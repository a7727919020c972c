// The Redis backend against a real redis-server and real worker processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/log/logger.h"
#include "platform/taskq/broker.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_connection.h"
#include "platform/taskq/redis_queue.h"
#include "tests/platform/taskq/test_tasks.h"
#include "tests/platform/taskq/worker_process.h"
#include "tests/support/descriptors.h"
#include "tests/support/fiber_loop.h"
#include "tests/support/fiber_thread.h"
#include "tests/support/private_redis.h"
#include "tests/support/scripted_redis.h"

namespace kivo::taskq {
namespace {

using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

// Gives each test a queue on the Redis named by the environment and lets it start workers as
// separate processes. The fresh prefix keeps the keys of tests apart although they share one
// server, and the workers are started with the same URL and prefix so that they serve this queue.
class RedisQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    url = testing::test_redis_url();
    // The skip returns from here and the test body is not run, which is why no test checks the
    // queue for null.
    if (url.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    testing::register_test_tasks(registry);
    prefix = testing::fresh_prefix();
    cache = kivo_core::make_cache_service(url);
    RedisQueueOptions options;
    options.url = url;
    options.prefix = prefix;
    queue = std::make_unique<RedisTaskQueue>(options, TaskServices{cache, nullptr, nullptr},
                                             TaskDefaults{}, registry);
  }

  // Also runs after a failed assertion, so no worker process outlives its test. Tests that end a
  // worker themselves take it out of the list first.
  void TearDown() override {
    for (pid_t pid : workers) testing::stop_worker(pid);
  }

  // Starts a worker and records it for TearDown(). Tests that kill a worker pass 1000 instead of
  // the default so that the others take over its messages sooner.
  pid_t start(int concurrency = 1, int dead_after_ms = 10000) {
    pid_t pid = testing::start_worker(url, prefix, concurrency, dead_after_ms);
    workers.push_back(pid);
    return pid;
  }

  void wait_for_workers(size_t count) {
    // A process counts as many times as it has slots: one started with a concurrency of 2 is
    // waited for with a count of 2.
    ASSERT_TRUE(testing::eventually([&] { return queue->ping(3s).size() >= count; }))
        << "workers did not start";
  }

  // The pid leaves the list first. Once the process has been waited for, the system may reuse its
  // number, and TearDown() must not signal that.
  int stop(pid_t pid) {
    std::erase(workers, pid);
    return testing::stop_worker(pid);
  }

  // The value, or the error kind as the caller sees it again.
  static std::string outcome_text(const AsyncResult& result) {
    // Puts the value, or the kind, status, message and detail of the error, into one string, so
    // that a single comparison of two runs covers everything a caller can see. The 60 s bound
    // keeps a lost task from hanging the test.
    try {
      return "ok " + boost::json::serialize(result.get(60s));
    } catch (...) {
      auto error = capture_task_error(std::current_exception());
      return "error " + error.kind + " " + std::to_string(error.status) + " " + error.message +
             " " + boost::json::serialize(error.detail);
    }
  }

  std::string url;
  std::string prefix;
  TaskRegistry registry;
  std::shared_ptr<kivo_core::CacheService> cache;
  // Declared after the registry and the cache it is built with, so it is destroyed before them.
  std::unique_ptr<RedisTaskQueue> queue;
  std::vector<pid_t> workers;
};

TEST_F(RedisQueue, QueuedRunsMatchInlineRuns) {
  start();
  wait_for_workers(1);
  // Uses the same registry and services as the worker-backed queue; its outcomes serve as the
  // expected ones, so the table needs no expected values.
  InlineTaskQueue inline_queue(TaskServices{cache, nullptr, nullptr}, TaskDefaults{}, registry);
  const std::vector<Signature> cases{
      {"test.add", array{2, 40}, {}},
      {"test.echo", array{"a", nullptr, 1.5}, object{{"zeta", 1}, {"alpha", array{2}}}},
      {"test.fail", array{"kivo"}, {}},
      {"test.fail", array{"unauthorized"}, {}},
      {"test.fail", array{"not_found"}, {}},
      {"test.fail", array{"validation"}, {}},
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
  // Each row is finished before the next is sent. That matters after test.hard: the add that
  // follows shows the worker is back in service.
  for (const auto& signature : cases) {
    SCOPED_TRACE(signature.task + " " + boost::json::serialize(signature.args));
    auto queued = queue->send(signature);
    // Every signature runs twice, once in the worker process and once in this thread through
    // apply().
    EXPECT_EQ(outcome_text(queued), outcome_text(inline_queue.apply(signature)));
    EXPECT_TRUE(queued.ready());
  }
}

TEST_F(RedisQueue, WorkerProcessesRunTasksInAFiber) {
  start();
  wait_for_workers(1);
  // The task reports from inside the worker whether it runs in a fiber, since this process cannot
  // see that.
  EXPECT_EQ(queue->send(Signature{"test.in_fiber", {}, {}}).get(30s), Json(true));
}

TEST_F(RedisQueue, GetIsBoundedWhenNoWorkerRuns) {
  // No worker was started, so the message stays in the queue and the result never arrives.
  auto result = queue->send(Signature{"test.add", array{1, 2}, {}});
  EXPECT_FALSE(result.ready());
  // The wait ends with its own exception type, so callers can tell "not finished yet" from a task
  // that failed.
  EXPECT_THROW(result.get(50ms, 10ms), ResultTimeout);
  EXPECT_TRUE(queue->ping(3s).empty());
}

TEST_F(RedisQueue, ChordAcrossTwoWorkers) {
  const pid_t first = start();
  const pid_t second = start();
  wait_for_workers(2);
  const std::string barrier = prefix + ":barrier";
  std::vector<Signature> header;
  // The tasks share one barrier key and return the pid of the process that ran them.
  for (int i = 0; i < 4; ++i) header.push_back(Signature{"test.barrier", array{barrier}, {}});
  auto chord = queue->chord(header, Signature{"test.collect", array{"label"}, object{{"k", 1}}});
  auto value = chord.get(60s).as_object();
  EXPECT_EQ(value.at("label"), Json("label"));
  std::set<std::int64_t> pids;
  for (const auto& pid : value.at("results").as_array()) pids.insert(pid.as_int64());
  // A set drops repeats, so four results from two workers have to leave exactly these two pids. It
  // proves that both processes took part in the header.
  EXPECT_EQ(pids, (std::set<std::int64_t>{first, second}));

  // Header results arrive in header order.
  auto ordered =
      queue->chord({Signature{"test.add", array{1, 0}, {}}, Signature{"test.add", array{2, 0}, {}},
                    Signature{"test.add", array{3, 0}, {}}},
                   Signature{"test.collect", array{"x"}, {}});
  // The sums 1, 2 and 3 identify the tasks, so the text shows the order of the header whichever
  // worker finished first.
  EXPECT_EQ(boost::json::serialize(ordered.get(60s).as_object().at("results")), "[1,2,3]");

  // A header task that fails for good fails the chord with its own error kind.
  auto failing =
      queue->chord({Signature{"test.add", array{1, 2}, {}}, Signature{"test.flaky", array{9}, {}}},
                   Signature{"test.collect", array{"never"}, {}});
  // The second header task uses up its retries before it counts as failed; the first one's success
  // does not rescue the chord.
  EXPECT_THROW(failing.get(60s), std::invalid_argument);
}

TEST_F(RedisQueue, TaskOfAKilledWorkerIsFinishedByTheOther) {
  const pid_t first = start(1, 1000);
  const pid_t second = start(1, 1000);
  wait_for_workers(2);
  const std::string marker = prefix + ":started";
  // The task writes the pid of its worker to the marker key, sleeps, and returns that pid. This
  // tells the test which process to kill while the run is under way.
  auto result = queue->send(Signature{"test.marked_sleep", array{marker, 1500}, {}});
  std::optional<std::string> started;
  ASSERT_TRUE(testing::eventually([&] { return (started = cache->get(marker)).has_value(); }));
  const pid_t victim = std::stoi(*started);
  // The pid comes out of the cache, so it is checked against the known workers before anything is
  // killed.
  ASSERT_TRUE(victim == first || victim == second);
  // SIGKILL cannot be handled: the worker has no chance to finish, acknowledge the message or sign
  // off.
  kill(victim, SIGKILL);
  testing::wait_exit(victim);
  std::erase(workers, victim);
  const pid_t survivor = victim == first ? second : first;
  // The survivor's pid as the result shows that the whole task was run again there, not that the
  // first run somehow got through.
  EXPECT_EQ(result.get(60s), Json(static_cast<std::int64_t>(survivor)));
}

// A run that ends after its body returned leaves its worker free for the next message, and its
// message pending until it ends: a worker lost meanwhile leaves it to another.
TEST_F(RedisQueue, DeferredRunsEndLaterAndOutliveTheirWorker) {
  const pid_t first = start(1, 1000);
  wait_for_workers(1);
  const std::string a = prefix + ":a", b = prefix + ":b";
  auto run_a = queue->send(Signature{"test.deferred", array{a, 1500}, {}});
  // The worker has a concurrency of 1, so the second run can start before the first ends only if a
  // deferred run gives its slot back.
  auto run_b = queue->send(Signature{"test.deferred", array{b, 1500}, {}});
  // One worker process, both started before either ended.
  ASSERT_TRUE(testing::eventually([&] { return cache->get(a) && cache->get(b); }));
  EXPECT_FALSE(run_a.ready());
  EXPECT_EQ(run_a.get(60s), Json(nullptr));
  EXPECT_EQ(run_b.get(60s), Json(nullptr));

  const pid_t second = start(1, 1000);
  // From here on either process may pick up the next task, so the test reads from the marker which
  // one did.
  wait_for_workers(2);
  const std::string c = prefix + ":c";
  auto run_c = queue->send(Signature{"test.deferred", array{c, 3000}, {}});
  std::optional<std::string> holder;
  ASSERT_TRUE(testing::eventually([&] { return (holder = cache->get(c)).has_value(); }));
  const pid_t victim = std::stoi(*holder);
  kill(victim, SIGKILL);
  testing::wait_exit(victim);
  std::erase(workers, victim);
  const pid_t survivor = victim == first ? second : first;
  // Running the task again overwrites the marker, so the survivor's pid appears as soon as it has
  // taken over the message.
  ASSERT_TRUE(testing::eventually([&] { return cache->get(c) == std::to_string(survivor); }));
  EXPECT_EQ(run_c.get(60s), Json(nullptr));
}

TEST_F(RedisQueue, SigtermLetsTheRunningTaskFinish) {
  const pid_t pid = start();
  wait_for_workers(1);
  const std::string marker = prefix + ":started";
  auto result = queue->send(Signature{"test.marked_sleep", array{marker, 800}, {}});
  // Waits until the task has begun; a worker stopped earlier would have had no running task to
  // finish.
  ASSERT_TRUE(testing::eventually([&] { return cache->get(marker).has_value(); }));
  EXPECT_EQ(stop(pid), 0);
  // The process has ended by now, so the result must already be stored: the worker finishes the
  // run and writes its outcome before it exits.
  ASSERT_TRUE(result.ready());
  EXPECT_EQ(result.get(), Json(static_cast<std::int64_t>(pid)));
  EXPECT_TRUE(queue->ping(3s).empty());  // it signed off
}

TEST_F(RedisQueue, WorkerLogsRunsWithoutTheirArguments) {
  const std::string log_path =
      (std::filesystem::temp_directory_path() / (prefix.substr(10) + ".log")).string();
  const pid_t pid = testing::start_worker(url, prefix, 1, 10000, log_path);
  workers.push_back(pid);
  wait_for_workers(1);
  const std::string secret = "ghp_secretTokenInArguments";
  // The same text travels as a positional argument, as a keyword argument and as the argument of a
  // failing task, whose error path logs separately.
  auto echoed = queue->send(Signature{"test.echo", array{secret}, object{{"token", secret}}});
  auto failed = queue->send(Signature{"test.fail", array{secret}, {}});
  // The caller does get the arguments back in the result; it is the log that must not have them.
  EXPECT_EQ(echoed.get(60s).as_object().at("args"), Json(array{secret}));
  EXPECT_THROW(failed.get(60s), std::runtime_error);
  // The worker is stopped before its log is read, so the file holds all its lines, those written
  // at shutdown included.
  EXPECT_EQ(stop(pid), 0);
  std::ifstream file(log_path);
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log_path);
  // Task name and id are logged, which is enough to follow a run through the log without seeing
  // what it was given.
  EXPECT_NE(log.find("Task test.echo[" + echoed.id() + "] received"), std::string::npos) << log;
  EXPECT_NE(log.find("Task test.echo[" + echoed.id() + "] succeeded"), std::string::npos) << log;
  EXPECT_NE(log.find("Task test.fail[" + failed.id() + "] failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The `kivo worker` command itself, when the test run names the executable.
TEST_F(RedisQueue, KivoWorkerCommand) {
  const char* kivo = std::getenv("KIVO_BIN");
  if (!kivo || access(kivo, X_OK) != 0) GTEST_SKIP() << "KIVO_BIN is not set";
  const auto dir = std::filesystem::temp_directory_path() / prefix.substr(10);
  std::filesystem::create_directories(dir);
  const std::string log_path = (dir / "worker.log").string();
  const auto read_log = [&] {
    std::ifstream file(log_path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  // Common to the first two starts; the cache URL is left out here because it is what they differ
  // in.
  const std::vector<std::string> env{"KIVO_BROKER_URL=" + url, "KIVO_TASKQ_PREFIX=" + prefix,
                                     "KIVO_DATA_DIR=" + dir.string(), "KIVO_LOG_LEVEL=info"};
  const std::vector<std::string> command{kivo, "worker", "--concurrency", "2"};

  // Runs until SIGTERM, then signs off and ends with status 0.
  auto with_cache = env;
  with_cache.push_back("KIVO_CACHE_URL=" + url);
  const pid_t pid = testing::spawn(command, with_cache, log_path);
  workers.push_back(pid);
  // One process with a concurrency of 2 is expected to be counted twice.
  wait_for_workers(2);
  EXPECT_EQ(stop(pid), 0) << read_log();
  EXPECT_TRUE(queue->ping(3s).empty());

  // Refuses a cache it cannot share with the web process, and a missing broker: settings it
  // refuses end it with status 2.
  auto memory_cache = env;
  memory_cache.push_back("KIVO_CACHE_URL=memory");
  // The command must end by itself here: it is not in the list of workers, so nothing would stop
  // it later.
  EXPECT_EQ(testing::wait_exit(testing::spawn(command, memory_cache, log_path)), 2);
  // The log has to name the setting at fault, since the status 2 is the same for both refusals.
  EXPECT_NE(read_log().find("KIVO_CACHE_URL"), std::string::npos) << read_log();
  EXPECT_EQ(
      testing::wait_exit(testing::spawn(
          command, {"KIVO_BROKER_URL=", "KIVO_CACHE_URL=" + url, "KIVO_DATA_DIR=" + dir.string()},
          log_path)),
      2);
  EXPECT_NE(read_log().find("KIVO_BROKER_URL is not set"), std::string::npos) << read_log();
  std::filesystem::remove_all(dir);
}

TEST_F(RedisQueue, GroupKeepsOrder) {
  // Two slots in one process let tasks overlap, so they may finish in another order than they were
  // sent.
  start(2);
  wait_for_workers(2);
  std::vector<Signature> signatures;
  for (int i = 0; i < 20; ++i) signatures.push_back(Signature{"test.add", array{i, 100}, {}});
  auto values = queue->group(signatures).get(60s);
  ASSERT_EQ(values.size(), 20u);
  // Each sum reveals its position: the eighth signature, with i = 7, has to be found at index 7 as
  // 107.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], Json(i + 100));
}

// Deleting a consumer would drop its pending entries: one that holds any stays until they are done.
TEST_F(RedisQueue, ConsumerWithPendingEntriesIsKept) {
  // The test plays the worker by hand on a connection of its own, so it can stop at the point
  // where an entry has been read and not yet acknowledged.
  detail::RedisConnection connection({kivo::redis::parse_url(url)});
  const std::string stream = detail::Keys(prefix).stream("default");
  detail::ensure_group(connection, stream);
  const auto entry = connection.checked({"XADD", stream, "*", "m", "{}"}).str;
  // The id ">" asks for entries not delivered to any consumer so far. Reading one creates the
  // consumer "gone" and puts the entry on its pending list.
  connection.checked(
      {"XREADGROUP", "GROUP", detail::GROUP, "gone", "COUNT", "1", "STREAMS", stream, ">"});
  EXPECT_FALSE(detail::drop_consumer(connection, stream, "gone"));
  // The first element of the XPENDING summary is the number of pending entries. It is still 1, so
  // the refused removal has not lost the message.
  EXPECT_EQ(connection.checked({"XPENDING", stream, detail::GROUP}).elements.at(0).integer, 1);
  // After the acknowledgement the consumer holds nothing, and dropping it succeeds.
  connection.checked({"XACK", stream, detail::GROUP, entry});
  EXPECT_TRUE(detail::drop_consumer(connection, stream, "gone"));
  // Asks Redis itself, so the true returned above is not the only evidence that the consumer is
  // gone.
  EXPECT_TRUE(connection.checked({"XINFO", "CONSUMERS", stream, detail::GROUP}).elements.empty());
}

// A message that lost its worker again and again fails instead of running once more.
TEST_F(RedisQueue, MessageThatLostItsWorkerRepeatedlyFails) {
  detail::RedisConnection connection({kivo::redis::parse_url(url)});
  const std::string stream = detail::Keys(prefix).stream("default");
  detail::ensure_group(connection, stream);
  // The message is encoded and added by hand, in the field "m", because the test needs the id of
  // the stream entry to change its delivery count.
  detail::Message message;
  message.id = detail::new_task_id();
  message.task = "test.add";
  message.args = array{1, 2};
  const auto entry = connection.checked({"XADD", stream, "*", "m", message.encode()}).str;
  connection.checked(
      {"XREADGROUP", "GROUP", detail::GROUP, "gone", "COUNT", "1", "STREAMS", stream, ">"});
  // Four deliveries: one short of the worker's limit.
  connection.checked({"XCLAIM", stream, detail::GROUP, "gone", "0", entry, "RETRYCOUNT", "4"});
  // The worker treats a consumer as dead after 1000 ms, takes the entry over and finds it at the
  // limit.
  start(1, 1000);
  try {
    // The message did not go through send(), so its result is looked up by id. A value, 3 for this
    // task, would mean that it ran after all.
    queue->result(message.id).get(30s);
    ADD_FAILURE() << "the task ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The task's worker was lost repeatedly");
  }
}

TEST(RedisQueueDown, PingRaisesWithoutHanging) {
  RedisQueueOptions options;
  options.url = "redis://127.0.0.1:1";
  RedisTaskQueue queue(options, {});
  EXPECT_THROW(queue.ping(3s), std::runtime_error);
  // Sending fails at the call, so the caller does not receive a result that could never become
  // ready.
  EXPECT_THROW(queue.send(Signature{"x", {}, {}}), std::runtime_error);
}

// A server that takes connections and never answers the login: each failed attempt to connect
// closes its socket.
TEST(RedisConnectionSetUp, AFailedLoginLeavesNoSocketOpen) {
  const kivo::test_support::SilentListener silent;
  detail::RedisEndpoint endpoint;
  endpoint.port = silent.port();
  endpoint.password = "secret";
  // A short time-out keeps the five attempts to about half a second in total.
  endpoint.command_timeout = 100ms;
  // Counted once the listener is open, so its own socket is in both numbers and the difference is
  // what the attempts leave behind.
  const auto before = kivo::test_support::open_descriptors();
  // The constructor throws, so the destructor of the connection does not run. The socket has to be
  // closed by a part already built or by the constructor itself.
  for (int i = 0; i < 5; ++i) EXPECT_ANY_THROW(detail::RedisConnection connection(endpoint));
  EXPECT_EQ(kivo::test_support::open_descriptors(), before);
}

// Replies a broken or hostile Redis may give: pinging the workers and reading a result fail as
// the broker's outage, told at once and without taking in what a reply declares.
TEST(RedisBrokerReplies, BeyondBoundsOrOfTheWrongTypeAreUnavailable) {
  const struct {
    const char* name;
    std::string reply;
    const char* cause;
  } cases[] = {
      {"huge array", "*100000000\r\n", "bound of 1000000 elements"},
      {"huge string", "$2147483648\r\n" + std::string(1024 * 1024, 'x'), "size bound"},
      {"arrays for strings", "*1\r\n*0\r\n", "Unexpected Redis reply type"},
  };
  for (const auto& c : cases) {
    // Every row has a server of its own that gives the one reply. The first two declare more than
    // they send: the array 100000000 elements against a bound of 1000000, the string 2147483648
    // bytes of which 1 MiB follows.
    const kivo::test_support::ScriptedRedis redis(c.reply);
    RedisQueueOptions options;
    options.url = redis.url();
    options.command_timeout = 10s;
    RedisTaskQueue queue(options, {});
    // The two calls read replies of different shapes, so the bounds and type checks are tried on
    // both paths.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ping", [&] { queue.ping(10s); }},
        {"ready", [&] { (void)queue.result("some-id").ready(); }},
    };
    for (const auto& [call_name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << c.name << ", " << call_name << ": no error";
      } catch (const kivo_core::TaskBrokerUnavailableException& e) {
        // The exception is the general one for an outage, while what() keeps the specific cause
        // for the logs.
        EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos)
            << c.name << ", " << call_name << ": " << e.what();
        EXPECT_EQ(e.status_code(), 503) << c.name << ", " << call_name;
      }
    }
  }
}

// A base class is built before the members of the class derived from it. PrivateBroker inherits
// from this one so that the tasks are registered by the time its queue is constructed.
struct TestTasks {
  TestTasks() { testing::register_test_tasks(registry); }
  TaskRegistry registry;
};

// A task queue on a redis-server of the test's own, with the test tasks registered.
struct PrivateBroker : TestTasks {
  // Static because it is called while the members are still being initialised. The prefix is made
  // once here and kept in options, where tests read it to start workers for the same queue.
  static RedisQueueOptions options_for(const std::string& url) {
    RedisQueueOptions options;
    options.url = url;
    options.prefix = testing::fresh_prefix();
    return options;
  }
  // The order of the members matters: the options need the address of the running server and the
  // queue needs the options. In reverse, the queue is gone before its server is.
  kivo::test_support::PrivateRedis redis;
  RedisQueueOptions options = options_for(redis.url());
  RedisTaskQueue queue{options,
                       TaskServices{kivo_core::make_cache_service("memory"), nullptr, nullptr},
                       TaskDefaults{}, registry};
};

// The broker goes away and comes back: meanwhile sending, pinging and reading a result fail as
// the broker's outage; afterwards they work again.
TEST(RedisBrokerOutage, IsTheTaskBrokerUnavailableUntilItReturns) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  PrivateBroker broker;
  auto& redis = broker.redis;
  auto& queue = broker.queue;
  const Signature add{"test.add", array{1, 2}, {}};
  // Sent while Redis still runs, so that reading an existing result can be tried during the
  // outage.
  const AsyncResult queued = queue.send(add);
  redis.stop();
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"send", [&] { queue.send(add); }},
      {"ping", [&] { queue.ping(1s); }},
      {"ready", [&] { (void)queued.ready(); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " succeeded without Redis";
    } catch (const kivo_core::TaskBrokerUnavailableException& e) {
      EXPECT_EQ(e.status_code(), 503) << name;
      // The message to callers is the same for each call and reveals nothing of the broker's
      // address or the underlying error.
      EXPECT_EQ(e.message(), "The task broker is unavailable") << name;
    }
  }
  // The queue keeps the URL it was built with, so the server has to come back at the same address.
  redis.start();
  // No worker was started: an empty list is the correct answer here, where the same call threw a
  // moment ago.
  EXPECT_TRUE(queue.ping(1s).empty());
  EXPECT_FALSE(queue.send(add).ready());
}

// A field of INFO `section` of the Redis at `url`, as a number.
long long info_field(const std::string& url, const std::string& section, const std::string& field) {
  // The connection used for asking is itself one of the server's clients and is included in
  // connected_clients.
  detail::RedisConnection admin({kivo::redis::parse_url(url)});
  const auto info = admin.checked({"INFO", section}).str;
  // INFO answers in lines of the form "field:value". The number starts after the name and its
  // colon, 11 characters on for "process_id", and stoll stops at the line's end. A missing field
  // gives -1.
  const auto at = info.find(field + ":");
  return at == std::string::npos ? -1 : std::stoll(info.substr(at + field.size() + 1));
}

// Redis restarts while the broker's pool holds several idle connections: the server ended them
// all, and the first send once it is back is served.
TEST(RedisBrokerOutage, FirstSendAfterARestartIsServed) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  PrivateBroker broker;
  constexpr int POOLED = 4;
  kivo::test_support::FiberLoop loop;  // each read connects while the others wait: one each
  loop.run(POOLED, [&](int) { EXPECT_FALSE(broker.queue.result("some-id").ready()); });
  // Four pooled connections and the one asking make 5, which is more than 4. With fewer, the test
  // would not show that several dead connections are got over in one send.
  ASSERT_GT(info_field(broker.redis.url(), "clients", "connected_clients"), POOLED);
  broker.redis.stop();
  broker.redis.start();
  const Signature add{"test.add", array{1, 2}, {}};
  try {
    // One attempt, with no repetition in the test: trying a single dead connection after another
    // and giving up would fail here. The result is not ready because no worker runs.
    EXPECT_FALSE(broker.queue.send(add).ready());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the first send after the restart: " << e.what();
  }
}

// Captures what the broker's pool logs.
struct BrokerLog {
  // Adds a sink to the logger the broker shares with the rest of the process. The members are
  // initialised before this body runs, so the sink is ready.
  BrokerLog() { kivo::log::named("kivo.taskq")->sinks().push_back(sink); }
  ~BrokerLog() {
    auto& sinks = kivo::log::named("kivo.taskq")->sinks();
    // Removes just this sink and leaves the others. It has to go before the members do, because it
    // writes into text, which ends with this object.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  // Counts the places where the part occurs, so tests can require that a line was logged exactly
  // once.
  std::size_t count(const std::string& part) const {
    const std::string log = text.str();
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  // Declared before the sink, which keeps a reference to it and must therefore be destroyed first.
  std::ostringstream text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
};

// A frozen Redis (stopped, its socket still open): the first command waits its time-out out, the
// ones right after fail at once as the broker's outage; once Redis runs again the broker serves
// again. The log tells each change once.
TEST(RedisBrokerOutage, FrozenRedisFailsAtOnceAfterOneTimeOut) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  PrivateBroker broker;
  BrokerLog log;
  auto& queue = broker.queue;
  const Signature add{"test.add", array{1, 2}, {}};
  const AsyncResult queued = queue.send(add);
  // Asked of the server before it is frozen, as it could not answer afterwards.
  const auto redis_pid = static_cast<pid_t>(info_field(broker.redis.url(), "server", "process_id"));
  // info_field() gives -1 when the field is missing, and kill() with -1 would signal every process
  // this user may signal.
  ASSERT_GT(redis_pid, 0);
  ASSERT_EQ(::kill(redis_pid, SIGSTOP), 0);
  // Lets Redis run again on every way out of the test, a failed assertion included. It is declared
  // after the broker and so destroyed before it: a stopped process could not react to being shut
  // down. A second SIGCONT does no harm.
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{redis_pid};
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"send", [&] { queue.send(add); }},
      {"group",
       [&] {
         queue.group({add, add});
       }},
      {"ping", [&] { queue.ping(3s); }},
      {"ready", [&] { (void)queued.ready(); }},
  };
  constexpr int CALLS = 10;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < CALLS; ++i) {
    // Ten calls go round the four kinds, so the first, a send, pays the time-out and every kind is
    // then tried at least once while calls fail at once.
    const auto& [name, call] = calls[static_cast<std::size_t>(i) % std::size(calls)];
    try {
      call();
      ADD_FAILURE() << name << " succeeded on a frozen Redis";
    } catch (const kivo_core::TaskBrokerUnavailableException& e) {
      EXPECT_EQ(e.status_code(), 503) << name;
      EXPECT_EQ(e.message(), "The task broker is unavailable") << name;
      // A positive value gives callers a time after which trying again makes sense.
      EXPECT_GT(e.retry_after_seconds(), 0) << name;
    }
  }
  // Each waiting out the 5 s time-out would take 50 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // Ten failed calls, one line: the change of state is logged, not the individual failure.
  EXPECT_EQ(log.count("does not answer"), 1u) << log.text.str();
  ::kill(redis_pid, SIGCONT);
  // Repeated because the broker may go on failing at once for a moment after Redis runs again. Any
  // other exception is let through and fails the test.
  EXPECT_TRUE(testing::eventually([&] {
    try {
      return !queue.send(add).ready();
    } catch (const kivo_core::TaskBrokerUnavailableException&) {
      return false;
    }
  }));
  // The result sent before the freeze can be read again; it is still open since no worker exists.
  EXPECT_FALSE(queued.ready());
  // The attempts during recovery may not have logged the outage a second time.
  EXPECT_EQ(log.count("does not answer"), 1u) << log.text.str();
  EXPECT_EQ(log.count("answers again"), 1u) << log.text.str();
}

// A worker's maintenance runs several times a second and its read loop retries every second:
// through an outage each logs the failure once, and once that it works again.
TEST(RedisBrokerOutage, WorkerLogsAnOutageOnce) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  PrivateBroker broker;
  const std::string log_path =
      (std::filesystem::temp_directory_path() / (broker.options.prefix.substr(10) + ".log"))
          .string();
  // Reads the whole file anew on each call, because the worker goes on writing to it.
  const auto read_log = [&] {
    std::ifstream file(log_path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Started outside the RedisQueue fixture, so the test has to stop this worker itself.
  const pid_t worker =
      testing::start_worker(broker.redis.url(), broker.options.prefix, 1, 10000, log_path);
  ASSERT_TRUE(testing::eventually([&] { return broker.queue.ping(1s).size() == 1; }));
  broker.redis.stop();
  // Waits until the worker has noticed the outage; restarting Redis earlier could leave nothing to
  // log.
  ASSERT_TRUE(testing::eventually(
      [&] { return read_log().find("maintenance failed") != std::string::npos; }));
  std::this_thread::sleep_for(1s);  // some twenty more attempts
  broker.redis.start();
  EXPECT_TRUE(testing::eventually(
      [&] { return read_log().find("maintenance works again") != std::string::npos; }));
  // Maintenance and the read loop recover independently of each other, so each line is waited for
  // separately.
  EXPECT_TRUE(testing::eventually(
      [&] { return read_log().find("has its broker connection again") != std::string::npos; }));
  // The counts below are taken after the worker has ended, when no further line can be added.
  EXPECT_EQ(testing::stop_worker(worker), 0);
  const auto log = read_log();
  std::filesystem::remove(log_path);
  // Exact counts matter here: the waits above would also be satisfied by a line repeated on every
  // attempt.
  EXPECT_EQ(count(log, "maintenance failed"), 1u) << log;
  EXPECT_EQ(count(log, "maintenance works again"), 1u) << log;
  EXPECT_EQ(count(log, "lost its broker connection"), 1u) << log;
  EXPECT_EQ(count(log, "has its broker connection again"), 1u) << log;
}

// More fibers on one thread than there are threads for blocking calls wait for one result at
// once: each wait holds a Redis connection, not a thread, and all of them see the result.
TEST(RedisResultWait, ManyFibersOnOneThreadWaitAtOnce) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  PrivateBroker broker;
  auto& redis = broker.redis;
  auto& queue = broker.queue;
  const AsyncResult queued = queue.send(Signature{"test.add", array{1, 2}, {}});
  constexpr int WAITERS = 100;
  // These two are written in the watcher's thread and read here after join(), so they need no
  // lock.
  bool all_blocked = false;
  pid_t worker = -1;
  // The watcher has a thread of its own because this one is busy running the fibers until the last
  // of them ends.
  std::thread watcher = kivo::test_support::fiber_thread([&] {
    detail::RedisConnection admin({kivo::redis::parse_url(redis.url())});
    all_blocked = testing::eventually([&] {
      // Redis counts as blocked the clients that wait inside a blocking command. Reaching 100
      // means that every fiber waits on its own connection at the same time.
      const auto info = admin.checked({"INFO", "clients"}).str;
      const auto at = info.find("blocked_clients:");
      return at != std::string::npos &&
             std::stoi(info.substr(at + std::string_view("blocked_clients:").size())) >= WAITERS;
    });
    // Started after the check, so the result cannot arrive before the fibers wait. It is started
    // even if the count was not reached, so that they still get their result and the test ends.
    worker = testing::start_worker(redis.url(), broker.options.prefix, 1);
  });
  // One slot for each fiber. An exception is stored as its text, so the comparison at the end
  // shows what went wrong and where.
  std::vector<std::string> seen(WAITERS);
  kivo::test_support::FiberLoop loop;
  loop.run(WAITERS, [&](int i) {
    try {
      seen[static_cast<std::size_t>(i)] =
          boost::json::serialize(queue.result(queued.id()).get(60s));
    } catch (const std::exception& e) {
      seen[static_cast<std::size_t>(i)] = e.what();
    }
  });
  watcher.join();
  testing::stop_worker(worker);
  EXPECT_TRUE(all_blocked);
  // Every fiber has to see 1+2, serialized as "3".
  EXPECT_EQ(seen, std::vector<std::string>(WAITERS, "3"));
}

}  // namespace
}  // namespace kivo::taskq
