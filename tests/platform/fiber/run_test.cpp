#include "platform/fiber/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/fiber_loop.h"

namespace {

using namespace std::chrono_literals;
namespace fiber = kivo::fiber;

TEST(FiberRun, RunsTheWorkInAFiberAndHandsBackItsResultOrFailure) {
  EXPECT_EQ(fiber::run([] { return fiber::in_fiber() ? std::string("in") : "out"; }), "in");
  EXPECT_FALSE(fiber::in_fiber());
  EXPECT_THROW(fiber::run([]() -> int { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
  // In a fiber already: runs right there, on the same loop.
  fiber::run([] {
    boost::asio::io_context* outer = fiber::current_context();
    EXPECT_EQ(fiber::run([] { return fiber::current_context(); }), outer);
  });
}

TEST(FiberRun, LastsUntilAWakeFromAnotherThread) {
  // Nothing is pending on the loop while the fiber waits: the loop still runs on.
  const bool woken = fiber::run([] {
    fiber::Waiter w;
    std::thread waker([&w] {
      std::this_thread::sleep_for(20ms);
      w.wake();
    });
    const bool got = w.wait();
    fiber::run_blocking([&] { waker.join(); });
    return got;
  });
  EXPECT_TRUE(woken);
}

TEST(FiberRun, AFiberThatRunsALoopOfItsOwnStaysInItsFiber) {
  fiber::run([] {
    boost::asio::io_context* outer = fiber::current_context();
    kivo::test_support::FiberLoop inner;
    inner.run(2, [](int) { fiber::sleep_for(1ms); });
    EXPECT_TRUE(fiber::in_fiber());
    EXPECT_EQ(fiber::current_context(), outer);
  });
}

TEST(FiberRun, ForkGenerationCountsInTheChild) {
  const unsigned before = fiber::fork_generation();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fiber::fork_generation() == before + 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fiber::fork_generation(), before);
}

TEST(FiberRun, AForkedChildRunsBlockingCallsOnAPoolOfItsOwn) {
  // The pool has a thread by now, asleep, which a child does not have.
  fiber::run([] { fiber::run_blocking([] {}); });
  std::this_thread::sleep_for(50ms);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // ends a child that hangs
    _exit(fiber::run([] { return fiber::run_blocking([] { return 7; }); }) == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fiber::run([] { return fiber::run_blocking([] { return 1; }); }), 1);
}

// Blocking calls in a steady stream from a few fibers start no more threads than calls at once
// (a thread that has just ended a call takes the next one); starting the threads up front starts
// them all. In a child, whose pool is new.
TEST(FiberRun, BlockingThreadsStartAsCallsFindAllBusyOrAllAtOnce) {
  constexpr int FIBERS = 4;
  constexpr int BOUND = 9;
  const auto threads = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    const int before = threads();
    kivo::test_support::FiberLoop loop;
    loop.run(FIBERS, [](int) {
      for (int i = 0; i < 20000; ++i) fiber::run_blocking([] {});
    });
    const bool few = threads() - before <= FIBERS;
    fiber::set_blocking_threads(BOUND);
    fiber::start_blocking_threads();
    const bool all = threads() - before == BOUND;
    _exit((few ? 0 : 1) | (all ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "more threads than " << FIBERS << " calls at once";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "not every thread started up front";
}

// Calls now and then wake the thread that slept last, so the same one serves them: the other
// threads' stacks and heaps stay as they were. In a child, whose pool is new.
TEST(FiberRun, BlockingCallsNowAndThenGoToTheThreadThatSleptLast) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    fiber::set_blocking_threads(6);
    fiber::start_blocking_threads();
    std::this_thread::sleep_for(100ms);  // every thread asleep
    std::vector<std::thread::id> ran;
    fiber::run([&] {
      for (int i = 0; i < 60; ++i) {
        fiber::run_blocking([&] { ran.push_back(std::this_thread::get_id()); });
        fiber::sleep_for(2ms);  // long enough for the thread to stop looking and sleep
      }
    });
    std::sort(ran.begin(), ran.end());
    const auto threads = std::unique(ran.begin(), ran.end()) - ran.begin();
    _exit(threads <= 2 ? 0 : static_cast<int>(threads));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "threads that served the calls";
}
}  // namespace
