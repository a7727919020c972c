#include "platform/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "platform/fiber/cancel.h"
#include "platform/fiber/sleep.h"
#include "tests/support/fiber_loop.h"

namespace {

using namespace std::chrono_literals;
namespace fiber = kivo::fiber;

using kivo::test_support::FiberLoop;

TEST(Fiber, ThousandsWaitAtOnceOnOneThread) {
  FiberLoop loop;
  std::atomic<int> waiting{0};
  std::atomic<int> most{0};
  std::vector<std::thread::id> threads(2000);
  loop.run(2000, [&](int i) {
    int now = ++waiting;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    fiber::sleep_for(50ms);
    --waiting;
    threads[static_cast<std::size_t>(i)] = std::this_thread::get_id();
  });
  EXPECT_EQ(most.load(), 2000);  // every fiber was asleep at the same time
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
}

TEST(Fiber, MutexHeldAcrossASuspension) {
  FiberLoop loop;
  fiber::Mutex mutex;
  int inside = 0;
  int most_inside = 0;
  int total = 0;
  loop.run(50, [&](int) {
    std::lock_guard lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    fiber::sleep_for(1ms);
    ++total;
    --inside;
  });
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(total, 50);
}

TEST(Fiber, CondVarWakesAndTimesOut) {
  FiberLoop loop;
  std::mutex mutex;
  fiber::CondVar changed;
  bool ready = false;
  std::vector<std::string> seen(3);
  loop.run(3, [&](int i) {
    std::unique_lock lock(mutex);
    switch (i) {
      case 0:  // woken by the notifier
        seen[0] = changed.wait_for(lock, 10s, [&] { return ready; }) ? "woken" : "timed out";
        break;
      case 1:  // nobody notifies what it waits for
        seen[1] = changed.wait_for(lock, 20ms, [] { return false; }) ? "woken" : "timed out";
        break;
      case 2:  // notifies from another thread
        lock.unlock();
        std::thread([&] {
          std::lock_guard held(mutex);
          ready = true;
          changed.notify_all();
        }).join();
        seen[2] = "notified";
        break;
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "timed out", "notified"}));
}

TEST(Fiber, RunBlockingPassesBackResultsFailuresAndLocals) {
  FiberLoop loop;
  std::vector<std::string> seen(3);
  loop.run(3, [&](int i) {
    int local = i;
    fiber::local_slot(1) = &local;
    const auto here = std::this_thread::get_id();
    try {
      seen[static_cast<std::size_t>(i)] = fiber::run_blocking([&] {
        if (std::this_thread::get_id() == here) return std::string("ran on the I/O thread");
        if (i == 2) throw std::runtime_error("driver failed");
        return "slot " + std::to_string(*static_cast<int*>(fiber::local_slot(1)));
      });
    } catch (const std::runtime_error& e) {
      seen[static_cast<std::size_t>(i)] = e.what();
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"slot 0", "slot 1", "driver failed"}));
  // Outside fibers the call runs where it is made.
  EXPECT_EQ(fiber::run_blocking([] { return std::this_thread::get_id(); }),
            std::this_thread::get_id());
}

TEST(Fiber, RunBlockingRunsAtMostSixtyFourCallsAtOnceAndEndsEveryOne) {
  FiberLoop loop;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int started = 0;
  int most = 0;
  std::atomic<int> ended{0};
  std::thread::id io_thread;
  std::atomic<int> off_thread{0};
  loop.run(300, [&](int) {
    io_thread = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
      fiber::run_blocking([&] {
        if (std::this_thread::get_id() != io_thread) ++off_thread;
        if (round != 0) return;
        // The first round holds each thread until all of them are busy or the calls ran out.
        std::unique_lock lock(mutex);
        most = std::max(most, ++running);
        ++started;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return running >= 64 || started == 300; });
        --running;
      });
    }
    ++ended;
  });
  EXPECT_EQ(ended.load(), 300);
  EXPECT_EQ(off_thread.load(), 300 * 20);
  EXPECT_EQ(most, 64);
}

TEST(Fiber, EachFiberKeepsItsCaughtException) {
  FiberLoop loop;
  std::vector<int> rethrown(2, -1);
  loop.run(2, [&](int i) {
    try {
      throw i;
    } catch (int) {
      // The first to catch resumes first, while the other still holds its own caught exception.
      fiber::sleep_for(std::chrono::milliseconds(10 + 10 * i));
      try {
        throw;
      } catch (int again) {
        rethrown[static_cast<std::size_t>(i)] = again;
      }
    }
  });
  EXPECT_EQ(rethrown, (std::vector<int>{0, 1}));
}

TEST(Fiber, WaiterWokenFromAnotherThreadOrNotAtAll) {
  FiberLoop loop;
  std::vector<std::string> seen(2);
  loop.run(2, [&](int i) {
    fiber::Waiter w;
    if (i == 0) {
      std::thread waker([&w] { w.wake(); });
      seen[0] = w.wait(fiber::Clock::now() + 10s) ? "woken" : "timed out";
      waker.join();
    } else {
      seen[1] = w.wait(fiber::Clock::now() + 10ms) ? "woken" : "timed out";
      EXPECT_FALSE(w.wake());  // the wait is over
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "timed out"}));
}

// Whether the page holding `p` is in memory.
bool resident(const volatile char* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char state = 0;
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  if (::mincore(reinterpret_cast<void*>(start), page, &state) != 0) return true;
  return (state & 1) != 0;
}

// Pages a fiber used deep in its stack go back to the system once it ends: at once when it wrote
// across them, within a few returns of the stack when it only touched them here and there.
TEST(Fiber, DeepStackPagesGoBackWhenTheFiberEnds) {
  constexpr std::size_t DEEP = 600 * 1024;
  FiberLoop loop;
  const volatile char* deepest = nullptr;
  loop.run(1, [&](int) {
    volatile char buffer[DEEP];
    for (std::size_t i = 0; i < DEEP; ++i) buffer[i] = 1;
    deepest = buffer;
  });
  EXPECT_FALSE(resident(deepest));

  bool given_back = false;
  for (int round = 0; round < 40 && !given_back; ++round) {
    loop.run(1, [&](int) {
      volatile char buffer[DEEP];
      for (std::size_t i = 0; i < DEEP; i += 4096) buffer[i] = 1;
      deepest = buffer;
    });
    given_back = !resident(deepest);
  }
  EXPECT_TRUE(given_back);
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A prepared thread starts its first burst of fibers on stacks it mapped in advance; the
// process-wide bound is left alone here (a few hundred stacks).
TEST(Fiber, PreparedThreadMapsNoStackForItsFirstBurst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds map stacks as fibers need them";
#endif
  constexpr int FIBERS = 300;
  for (const bool prepared : {false, true}) {
    std::size_t before = 0, during = 0;
    std::thread([&] {
      if (prepared) fiber::prepare_thread(FIBERS);
      before = mappings();
      FiberLoop loop;
      loop.run(FIBERS, [&](int i) {
        fiber::sleep_for(20ms);  // all have started when the first wakes
        if (i == 0) during = mappings();
      });
    }).join();
    if (prepared)
      EXPECT_LT(during, before + 10);
    else
      EXPECT_GE(during, before + FIBERS);  // the measure sees new stacks
  }
}

// Past the budget a start is refused at once, its work dropped unrun; the room comes back as
// fibers end.
TEST(Fiber, StartsPastTheBudgetAreRefused) {
  const std::size_t budget = fiber::fiber_budget();
  EXPECT_GT(budget, 10000u);  // the kernel's default map count leaves room for thousands
  boost::asio::io_context context{1};
  int ran = 0;
  fiber::set_fiber_budget(fiber::live_fibers() + 2);
  fiber::start(context, [&] { ++ran; });
  fiber::start(context, [&] { ++ran; });
  EXPECT_THROW(fiber::start(context, [&] { ran += 100; }), fiber::NoRoom);
  context.run();
  context.restart();
  EXPECT_NO_THROW(fiber::start(context, [&] { ++ran; }));
  context.run();
  fiber::set_fiber_budget(budget);
  EXPECT_EQ(ran, 3);
}

// From a handler of its loop a start_now() fiber runs at once until it first waits; from
// elsewhere it is posted. Either way it starts with none of the slots of fibers that ran before.
TEST(Fiber, StartNowRunsAtOnceOnItsLoopUntilItWaits) {
  struct Run {
    std::vector<std::string>* order;
    bool slot_empty = false;
    static void call(void* p) {
      auto& self = *static_cast<Run*>(p);
      self.slot_empty = fiber::local_slot(1) == nullptr;
      fiber::local_slot(1) = &self;
      self.order->push_back("fiber runs");
      fiber::sleep_for(1ms);
      self.order->push_back("fiber ends");
    }
  };
  for (const bool on_loop : {true, false}) {
    boost::asio::io_context context{1};
    std::vector<std::string> order;
    Run first{&order}, second{&order};
    auto start = [&] {
      fiber::start_now(context, &Run::call, &first);
      order.push_back("start_now returned");
    };
    if (on_loop)
      boost::asio::post(context, start);
    else
      start();
    context.run();
    context.restart();
    fiber::start(context, [&] { Run::call(&second); });
    context.run();
    const std::vector<std::string> expected =
        on_loop ? std::vector<std::string>{"fiber runs", "start_now returned", "fiber ends"}
                : std::vector<std::string>{"start_now returned", "fiber runs", "fiber ends"};
    EXPECT_EQ(std::vector(order.begin(), order.begin() + 3), expected) << on_loop;
    EXPECT_TRUE(first.slot_empty && second.slot_empty) << on_loop;
  }
}

// A cancel runs the callbacks registered with it, once, on the cancelling thread; one registered
// later runs at once; one destroyed before never runs, and the destruction of one running on
// another thread waits for its end.
TEST(Fiber, CancelRunsItsCallbacks) {
  fiber::CancelFlag flag;
  std::vector<std::string> ran;
  std::mutex mutex;
  const auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
    };
  };
  std::optional<fiber::CancelCallback> gone(std::in_place, &flag, note("gone"));
  fiber::CancelCallback a(&flag, note("a"));
  std::atomic<bool> in_slow{false}, slow_done{false};
  std::optional<fiber::CancelCallback> slow(std::in_place, &flag, [&] {
    in_slow = true;
    std::this_thread::sleep_for(50ms);
    slow_done = true;
  });
  fiber::CancelCallback none(nullptr, note("never"));
  gone.reset();
  std::thread canceller([&] { flag.cancel(); });
  while (!in_slow) std::this_thread::yield();
  slow.reset();  // waits for the run on the other thread
  EXPECT_TRUE(slow_done);
  canceller.join();
  flag.cancel();  // once only
  fiber::CancelCallback late(&flag, note("late"));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "late"}));
}

// A sleep for a caller ends when that caller goes away, also in a fiber whose thread then runs
// on; with no caller, or one who stays, it lasts its length.
TEST(Fiber, SleepUnlessCancelledEndsWhenTheCallerLeaves) {
  fiber::CancelFlag stays;
  const auto started = fiber::Clock::now();
  EXPECT_TRUE(fiber::sleep_unless_cancelled(50ms, nullptr));
  EXPECT_TRUE(fiber::sleep_unless_cancelled(50ms, &stays));
  EXPECT_GE(fiber::Clock::now() - started, 100ms);

  fiber::CancelFlag left;
  left.cancel();
  EXPECT_FALSE(fiber::sleep_unless_cancelled(1h, &left)) << "already gone";

  for (const bool in_fiber : {false, true}) {
    fiber::CancelFlag leaves;
    std::atomic<bool> asleep{false};
    std::atomic<bool> slept_whole{true};
    std::thread canceller([&] {
      while (!asleep) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);  // most likely within the sleep; ends it either way
      leaves.cancel();
    });
    const auto sleep = [&] {
      asleep = true;
      slept_whole = fiber::sleep_unless_cancelled(1h, &leaves);
    };
    if (in_fiber)
      FiberLoop().run(1, [&](int) { sleep(); });
    else
      sleep();
    canceller.join();
    EXPECT_FALSE(slept_whole) << in_fiber;
  }
}

// Pipes closed with the test.
class Pipes {
 public:
  explicit Pipes(std::size_t count) : ends_(count) {
    for (auto& end : ends_)
      if (::pipe(end.data()) != 0) throw std::runtime_error("pipe");
  }
  ~Pipes() {
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      ::close(ends_[i][0]);
      close_write_end(i);
    }
  }
  void close_write_end(std::size_t i) {
    if (ends_[i][1] >= 0) ::close(std::exchange(ends_[i][1], -1));
  }
  int read_end(std::size_t i) const { return ends_[i][0]; }
  int write_end(std::size_t i) const { return ends_[i][1]; }

 private:
  std::vector<std::array<int, 2>> ends_;
};

std::string describe(fiber::FdWait result) {
  return result == fiber::FdWait::ready ? "ready" : "timed out";
}

TEST(Fiber, WaitFdManyFibersOnOneThreadEachOnItsOwnPipe) {
  constexpr int COUNT = 200;  // the last pipe is never written to
  Pipes pipes(COUNT);
  std::atomic<int> waiting{0};
  std::thread writer([&] {
    const auto give_up = fiber::Clock::now() + 10s;
    while (waiting < COUNT - 1 && fiber::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    for (int i = COUNT - 1; i-- > 0;) EXPECT_EQ(::write(pipes.write_end(i), "x", 1), 1);
  });
  std::vector<std::string> seen(COUNT);
  FiberLoop loop;
  loop.run(COUNT, [&](int i) {
    const auto at = static_cast<std::size_t>(i);
    if (i == COUNT - 1) {
      seen[at] = describe(
          fiber::wait_fd(pipes.read_end(at), fiber::FdEvent::readable, fiber::Clock::now() + 20ms));
      seen[at] += " " + describe(fiber::wait_fd(pipes.write_end(at), fiber::FdEvent::writable));
      return;
    }
    ++waiting;
    const auto deadline = fiber::Clock::now() + 10s;
    seen[at] = describe(fiber::wait_fd(pipes.read_end(at), fiber::FdEvent::readable, deadline));
    char byte = 0;
    if (::read(pipes.read_end(at), &byte, 1) != 1 || byte != 'x') seen[at] = "not readable";
    // Waited on again: the first wait's registration is gone.
    seen[at] += " " + describe(fiber::wait_fd(pipes.read_end(at), fiber::FdEvent::readable,
                                              fiber::Clock::now() + 20ms));
  });
  writer.join();
  std::vector<std::string> expected(COUNT, "ready timed out");
  expected.back() = "timed out ready";
  EXPECT_EQ(seen, expected);
}

// One descriptor waited on from two loops in turn, as a pooled connection moves between threads.
TEST(Fiber, WaitFdOnOneDescriptorFromLoopsOnTwoThreads) {
  Pipes pipes(1);
  const auto wait_for_byte = [&] {
    const auto result =
        fiber::wait_fd(pipes.read_end(0), fiber::FdEvent::readable, fiber::Clock::now() + 10s);
    char byte = 0;
    return describe(result) + (::read(pipes.read_end(0), &byte, 1) == 1 ? " read" : " empty");
  };
  const auto write_byte = [&] { ASSERT_EQ(::write(pipes.write_end(0), "x", 1), 1); };
  std::vector<std::string> seen;
  FiberLoop first;
  FiberLoop second;
  first.run(1, [&](int) {
    std::thread writer([&] {
      std::this_thread::sleep_for(10ms);
      write_byte();
    });
    seen.push_back(wait_for_byte());
    writer.join();
  });
  std::thread([&] {
    second.run(1, [&](int) {
      write_byte();
      seen.push_back(wait_for_byte());
    });
  }).join();
  write_byte();  // while the first loop does not wait on it
  first.run(1, [&](int) {
    seen.push_back(wait_for_byte());
    seen.push_back(describe(
        fiber::wait_fd(pipes.read_end(0), fiber::FdEvent::readable, fiber::Clock::now() + 20ms)));
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ready read", "ready read", "ready read", "timed out"}));
}

// Outside fibers the wait runs in a fiber of its own.
TEST(Fiber, WaitFdOutsideFibers) {
  Pipes pipes(1);
  const auto soon = [] { return fiber::Clock::now() + 20ms; };
  EXPECT_EQ(describe(fiber::wait_fd(pipes.read_end(0), fiber::FdEvent::readable, soon())),
            "timed out");
  EXPECT_EQ(describe(fiber::wait_fd(pipes.write_end(0), fiber::FdEvent::writable, soon())),
            "ready");
  ASSERT_EQ(::write(pipes.write_end(0), "x", 1), 1);
  EXPECT_EQ(describe(fiber::wait_fd(pipes.read_end(0), fiber::FdEvent::readable)), "ready");
  pipes.close_write_end(0);  // a hang-up counts as ready too
  char byte;
  ASSERT_EQ(::read(pipes.read_end(0), &byte, 1), 1);
  EXPECT_EQ(describe(fiber::wait_fd(pipes.read_end(0), fiber::FdEvent::readable, soon())), "ready");
}

}  // namespace
