#include "kivo_server_plugins/handler/fastapi_tasks.h"

#include "platform/fiber/run.h"

namespace kivo::handler {

AfterResponseTasks::AfterResponseTasks()
    : thread_([this] { kivo::fiber::run([this] { run(); }); }) {}

AfterResponseTasks::~AfterResponseTasks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AfterResponseTasks::submit(const BackgroundTasks& tasks) {
  if (tasks.tasks().empty()) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(tasks);
  }
  wake_.notify_one();
}

void AfterResponseTasks::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void AfterResponseTasks::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    BackgroundTasks next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    next.run_all();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

OwnedThreads::~OwnedThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void OwnedThreads::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([work = std::move(work)] { kivo::fiber::run(work); });
}

}  // namespace kivo::handler
