#pragma once
// Runs the tasks that handlers add to their BackgroundTasks once the answer is made, in a fiber
// on one thread owned by the serving handler.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/fiber/fiber.h"

namespace kivo::handler {

class AfterResponseTasks {
 public:
  AfterResponseTasks();
  // Runs what is still queued, then joins the thread.
  ~AfterResponseTasks();
  AfterResponseTasks(const AfterResponseTasks&) = delete;
  AfterResponseTasks& operator=(const AfterResponseTasks&) = delete;

  // Queues the collection's tasks; an empty collection costs nothing.
  void submit(const BackgroundTasks& tasks);
  // Blocks until everything submitted so far has run (tests, shutdown).
  void drain();

 private:
  void run();

  std::mutex mutex_;  // guards queue_, busy_ and stopping_
  kivo::fiber::CondVar wake_;
  kivo::fiber::CondVar idle_;
  std::deque<BackgroundTasks> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Threads of one owner's background work (remote plugins' registrations), each running it in a
// fiber, joined by the destructor.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  void start(std::function<void()> work);

 private:
  std::mutex mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace kivo::handler
