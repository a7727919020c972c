// Waits racing their wake-ups and time-outs across threads and fibers, and what a wait costs
// in allocations. This binary counts every operator new of each thread, and the blocks live.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/fiber/fiber.h"
#include "tests/support/fiber_loop.h"

namespace {
thread_local std::uint64_t allocations = 0;  // on this thread
std::atomic<std::int64_t> live_blocks{0};    // of the whole process

void* counted(std::size_t bytes) {
  ++allocations;
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void uncounted(void* p) noexcept {
  if (p != nullptr) live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t bytes) { return counted(bytes); }
void* operator new[](std::size_t bytes) { return counted(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return counted(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace std::chrono_literals;
namespace fiber = kivo::fiber;
using kivo::test_support::FiberLoop;

// Allocations on the loop's thread while `fibers` fibers each run `round` ROUNDS times, counted
// from when every fiber has done WARM rounds (first timers, first resumptions) until the first
// fiber is done (an ending fiber returns its stack, which is not a wait).
std::uint64_t steady_allocations(int fibers, const std::function<void(int)>& round) {
  constexpr int ROUNDS = 60;
  constexpr int WARM = 10;
  FiberLoop loop;
  int warmed = 0;
  bool ended = false;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  loop.run(fibers, [&](int i) {
    for (int r = 0; r < ROUNDS; ++r) {
      if (r == WARM && ++warmed == fibers) before = allocations;
      round(i);
    }
    if (!std::exchange(ended, true)) after = allocations;
  });
  return after - before;
}

TEST(Wait, InFibersAllocatesNothing) {
  fiber::Mutex mutex;
  fiber::Semaphore units(1);
  std::mutex plain;
  fiber::CondVar changed;
  int turn = 0;
  struct Case {
    std::string name;
    int fibers;
    std::function<void(int)> round;
  };
  const std::vector<Case> cases = {
      {"contended mutex", 4,
       [&](int) {
         std::lock_guard lock(mutex);
         fiber::sleep_for(0ms);  // the others queue meanwhile
       }},
      {"semaphore acquire", 4,
       [&](int) {
         units.acquire();
         fiber::sleep_for(0ms);
         units.release();
       }},
      {"condvar wait", 3,
       [&](int i) {
         std::unique_lock lock(plain);
         changed.wait(lock, [&] { return turn % 3 == i; });
         ++turn;
         changed.notify_all();
       }},
      {"condvar wait_for woken", 2,
       [&](int i) {
         std::unique_lock lock(plain);
         EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return turn % 2 == i; }));
         ++turn;
         changed.notify_one();
       }},
      {"condvar wait_for timed out", 2,
       [&](int) {
         std::unique_lock lock(plain);
         changed.wait_for(lock, 50us);
       }},
      {"sleep_for", 50, [](int) { fiber::sleep_for(100us); }},
  };
  for (const Case& c : cases) {
    turn = 0;
    EXPECT_EQ(steady_allocations(c.fibers, c.round), 0u) << c.name;
  }
}

// A loop resumed from other threads over and over (a blocking call's thread, a wake-up from
// another loop) keeps no more memory at the end than after its first rounds.
TEST(Wait, ResumptionsFromOtherThreadsLeaveNoMemoryBehind) {
  constexpr int WARM = 200;
  constexpr int ROUNDS = 20000;
  FiberLoop loop;
  std::int64_t before = 0;
  std::int64_t after = 0;
  loop.run(1, [&](int) {
    for (int r = 0; r < WARM + ROUNDS; ++r) {
      if (r == WARM) before = live_blocks.load();
      fiber::run_blocking([] {});
    }
    after = live_blocks.load();
  });
  EXPECT_LT(after - before, 64) << "blocks kept after " << ROUNDS << " resumptions";
}

// Loops on their own threads, each starting fibers; plain threads besides.
class Loops {
 public:
  explicit Loops(int count) : contexts_(static_cast<std::size_t>(count)) {}
  // Runs body(i) in `fibers` fibers spread over the loops and in `threads` plain threads.
  void run(int fibers, int threads, const std::function<void(int)>& body) {
    std::vector<std::thread> running;
    const int loops = static_cast<int>(contexts_.size());
    for (int l = 0; l < loops; ++l) {
      running.emplace_back([&, l] {
        auto& context = contexts_[static_cast<std::size_t>(l)];
        auto guard = boost::asio::make_work_guard(context);
        std::atomic<int> left{0};
        for (int i = l; i < fibers; i += loops) ++left;
        if (left == 0) return;
        for (int i = l; i < fibers; i += loops) {
          fiber::start(context, [&, i] {
            body(i);
            if (--left == 0) guard.reset();
          });
        }
        context.run();
        context.restart();
      });
    }
    for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { body(fibers + t); });
    for (auto& t : running) t.join();
  }

 private:
  std::vector<boost::asio::io_context> contexts_;
};

// A wake from another thread that races the deadline: the waiter is woken exactly when wake()
// says it woke it, in a fiber and in a thread alike.
TEST(Wait, WakeRacingTheDeadlineAgreesWithTheWaiter) {
  constexpr int ROUNDS = 300;
  Loops loops(2);
  std::atomic<int> disagreements{0};
  std::atomic<int> woken{0};
  std::atomic<int> timed_out{0};
  loops.run(6, 2, [&](int i) {
    std::minstd_rand random(static_cast<unsigned>(i));
    for (int r = 0; r < ROUNDS; ++r) {
      fiber::Waiter w;
      // Rounds that end by the wake, by the deadline, and by whichever comes first.
      auto deadline = fiber::Clock::now() + std::chrono::microseconds(random() % 200);
      auto delay = std::chrono::microseconds(random() % 200);
      if (r % 3 == 0) deadline = fiber::Clock::now() + 10s;
      if (r % 3 == 1) delay = 2ms;
      bool woke = false;
      std::thread waker([&] {
        std::this_thread::sleep_for(delay);
        woke = w.wake();
      });
      const bool ended_by_wake = w.wait(deadline);
      waker.join();
      if (ended_by_wake != woke) ++disagreements;
      ++(ended_by_wake ? woken : timed_out);
    }
  });
  EXPECT_EQ(disagreements.load(), 0);
  EXPECT_GT(woken.load(), 0);
  EXPECT_GT(timed_out.load(), 0);
}

// Consumers in fibers and threads wait with short deadlines that race the producers' notify
// calls: every unit produced is taken once, and no waiter is left behind or woken after it left.
TEST(Wait, CondVarTimeOutsRacingNotifiesLoseNothing) {
  constexpr int UNITS = 20000;
  constexpr int CONSUMERS = 12;
  constexpr int PRODUCERS = 3;
  Loops loops(3);
  std::mutex mutex;
  fiber::CondVar changed;
  int available = 0;
  int taken = 0;
  int produced = 0;
  bool paused = false;  // no producer produces
  std::atomic<int> timeouts{0};
  loops.run(CONSUMERS, PRODUCERS + 2, [&](int i) {
    if (i >= CONSUMERS + 2) {  // producers
      for (;;) {
        bool pause = false;
        bool held = false;  // by another producer's pause
        {
          std::lock_guard lock(mutex);
          if (produced == UNITS) return;
          held = paused;
          if (!held) {
            ++produced;
            ++available;
            paused = pause = produced % 500 == 0;
          }
        }
        if (held) {
          std::this_thread::sleep_for(10us);
          continue;
        }
        if (i % 2 == 0)
          changed.notify_one();
        else
          changed.notify_all();
        if (!pause) continue;
        // Once everything is taken, nothing comes for longer than any consumer's deadline: some
        // waits time out for sure, also when the consumers are slower than the producers.
        for (;;) {
          {
            std::lock_guard lock(mutex);
            if (available == 0) break;
          }
          std::this_thread::sleep_for(10us);
        }
        std::this_thread::sleep_for(200us);
        std::lock_guard lock(mutex);
        paused = false;
      }
    }
    std::minstd_rand random(static_cast<unsigned>(i));
    std::unique_lock lock(mutex);
    while (taken < UNITS) {
      const auto wait = std::chrono::microseconds(random() % 50);
      if (!changed.wait_for(lock, wait, [&] { return available > 0 || taken == UNITS; })) {
        ++timeouts;
        continue;
      }
      if (available == 0) break;
      --available;
      if (++taken == UNITS) changed.notify_all();
    }
  });
  EXPECT_EQ(taken, UNITS);
  EXPECT_EQ(available, 0);
  EXPECT_GT(timeouts.load(), 0);
}

// A Mutex and a Semaphore shared by fibers on several loops and by plain threads.
TEST(Wait, MutexAndSemaphoreAcrossLoopsAndThreads) {
  constexpr int ROUNDS = 2000;
  Loops loops(3);
  fiber::Mutex mutex;
  fiber::Semaphore units(2);
  long counter = 0;  // under mutex
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  loops.run(9, 3, [&](int) {
    for (int r = 0; r < ROUNDS; ++r) {
      {
        std::lock_guard lock(mutex);
        ++counter;
      }
      units.acquire();
      const int now = ++holding;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      --holding;
      units.release();
    }
  });
  EXPECT_EQ(counter, 12L * ROUNDS);
  EXPECT_LE(most.load(), 2);
}

// A plain thread waits on what a fiber of another loop holds or wakes: the wait (in a fiber of
// its own, with nothing else on its loop) ends once the fiber lets go, not before.
TEST(Wait, AThreadWaitsOnWhatAFiberOfAnotherLoopHolds) {
  fiber::Mutex mutex;
  fiber::Semaphore units(0);
  std::mutex plain;
  fiber::CondVar changed;
  bool ready = false;
  fiber::Waiter waiter;
  struct Case {
    std::string name;
    std::function<void()> hold, release, wait;
  };
  const std::vector<Case> cases = {
      {"mutex", [&] { mutex.lock(); }, [&] { mutex.unlock(); },
       [&] { std::lock_guard lock(mutex); }},
      {"semaphore", [] {}, [&] { units.release(); }, [&] { units.acquire(); }},
      {"condvar", [] {},
       [&] {
         {
           std::lock_guard lock(plain);
           ready = true;
         }
         changed.notify_all();
       },
       [&] {
         std::unique_lock lock(plain);
         changed.wait(lock, [&] { return ready; });
       }},
      {"waiter", [] {}, [&] { waiter.wake(); }, [&] { EXPECT_TRUE(waiter.wait()); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    bool released_first = false;
    std::thread thread;
    FiberLoop loop;
    loop.run(1, [&](int) {
      c.hold();
      thread = std::thread([&] {
        waiting = true;
        c.wait();
        released_first = released;
      });
      while (!waiting) fiber::sleep_for(1ms);
      fiber::sleep_for(20ms);  // the thread waits meanwhile
      released = true;
      c.release();
    });
    thread.join();
    EXPECT_TRUE(released_first) << c.name;
  }
}

}  // namespace
