#pragma once
// An I/O loop for tests: run() starts fibers on it, runs it on the calling thread and returns
// once every fiber has ended. Called from the test's own fiber, the loop runs inside it.
#include <atomic>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/fiber/fiber.h"

namespace kivo::test_support {

class FiberLoop {
 public:
  // Starts `count` fibers, each running body(i).
  void run(int count, const std::function<void(int)>& body) {
    std::atomic<int> left{count};
    auto guard = boost::asio::make_work_guard(context_);
    for (int i = 0; i < count; ++i) {
      kivo::fiber::start(context_, [&, i] {
        body(i);
        if (--left == 0) guard.reset();
      });
    }
    context_.run();
    context_.restart();
  }

 private:
  boost::asio::io_context context_{1};
};

}  // namespace kivo::test_support
