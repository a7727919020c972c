#pragma once
// A thread of the test's own whose body runs in a fiber, as the server's threads run theirs:
// for tests that call from many threads at once.
#include <thread>
#include <utility>

#include "platform/fiber/run.h"

namespace kivo::test_support {

template <class Thread = std::thread, class F>
Thread fiber_thread(F&& fn) {
  return Thread([fn = std::forward<F>(fn)]() mutable {
    kivo::fiber::run([&] { fn(); }, kivo::fiber::MAIN_STACK_BYTES);
  });
}

}  // namespace kivo::test_support
