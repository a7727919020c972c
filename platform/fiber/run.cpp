#include "platform/fiber/run.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace {

std::atomic<unsigned> fork_counter{0};

// Installed before main(), so no fork of the process goes uncounted.
const bool fork_watched = [] {
  pthread_atfork(nullptr, nullptr, [] { fork_counter.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

}  // namespace

namespace detail {

void run(const std::function<void()>& fn, std::size_t stack_bytes) {
  boost::asio::io_context context{1};
  auto work = boost::asio::make_work_guard(context);
  std::exception_ptr error;
  start(
      context,
      [&] {
        // The thread's slots go with it (a blocking call's thread holds its fiber's).
        std::ranges::copy(detail::thread_locals, detail::current->locals);
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        work.reset();
      },
      stack_bytes);
  context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

unsigned fork_generation() noexcept {
  (void)fork_watched;
  return fork_counter.load(std::memory_order_relaxed);
}

}  // namespace kivo::fiber
