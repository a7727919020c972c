// The handler pool: blocking tasks each get a thread up to the cap, the rest wait their turn,
// spare threads retire, and shutdown runs what was queued.
#include "platform/web/handler_pool.h"

#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::web {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool pool_eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Tasks that block until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};

  std::function<void()> task() {
    return [this] {
      ++waiting;
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return open; });
      --waiting;
      ++done;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(HandlerPool, BlockingTasksRunTogetherUpToTheCapThenQueue) {
  struct Case {
    unsigned min, max, tasks;
    int together;  // tasks running at once before the gate opens
  };
  for (const Case& c : {Case{2, 300, 300, 300}, Case{1, 5, 40, 5}, Case{4, 4, 10, 4}}) {
    SCOPED_TRACE(testing::Message() << "min " << c.min << " max " << c.max << " tasks " << c.tasks);
    Gate gate;
    HandlerPool pool({c.min, c.max, 256 * 1024, 60s});
    for (unsigned i = 0; i < c.tasks; ++i) pool.submit(gate.task());
    EXPECT_TRUE(pool_eventually([&] { return gate.waiting.load() == c.together; }));
    std::this_thread::sleep_for(50ms);  // none beyond the cap starts late
    EXPECT_EQ(gate.waiting.load(), c.together);
    EXPECT_LE(pool.peak_threads(), c.max);
    gate.release();
    EXPECT_TRUE(pool_eventually([&] { return gate.done.load() == static_cast<int>(c.tasks); }));
  }
}

TEST(HandlerPool, SpareThreadsRetireToTheMinimumAndTheNextTaskStillRuns) {
  Gate gate;
  HandlerPool pool({3, 64, 256 * 1024, 100ms});
  for (int i = 0; i < 50; ++i) pool.submit(gate.task());
  ASSERT_TRUE(pool_eventually([&] { return gate.waiting.load() == 50; }));
  EXPECT_GE(pool.threads(), 50u);
  gate.release();
  EXPECT_TRUE(pool_eventually([&] { return pool.threads() == 3u; }));
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(pool_eventually([&] { return ran.load(); }));
}

TEST(HandlerPool, ShutdownRunsQueuedTasksAndRefusesLaterOnes) {
  std::atomic<int> ran{0};
  {
    HandlerPool pool({1, 1, 256 * 1024, 60s});
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_THROW(pool.submit([] {}), std::logic_error);
  }
  EXPECT_EQ(ran.load(), 20);
}

// Thousands of sleeping handler threads must not share a few futex hash slots (Linux 6.16
// and later size a process's table for a few threads per core unless told otherwise).
TEST(HandlerPool, FutexTableOfTheProcessFitsTheThreadCap) {
  constexpr int PR_FUTEX_HASH = 78, GET_SLOTS = 2;
  if (prctl(PR_FUTEX_HASH, GET_SLOTS, 0, 0, 0) < 0) GTEST_SKIP() << "no per-process futex table";
  HandlerPool pool({1, 3000, 256 * 1024, 60s});
  EXPECT_GE(prctl(PR_FUTEX_HASH, GET_SLOTS, 0, 0, 0), 3000);
}

}  // namespace
}  // namespace kivo::web
