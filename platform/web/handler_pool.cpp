#include "platform/web/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/web/logger.h"

namespace kivo::web {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t STACK_FACTOR = 4;  // instrumented frames are several times larger
#else
constexpr std::size_t STACK_FACTOR = 1;
#endif
constexpr std::size_t MIN_STACK = 256 * 1024;

}  // namespace

// Owned by the pool and shared with its threads, so a thread may finish touching it after
// the pool object is gone. Everything below is guarded by `mutex`.
struct HandlerPool::State {
  HandlerPoolOptions options;
  std::mutex mutex;
  std::condition_variable work;   // a task was queued, or stopping
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::vector<pthread_t> finished;  // ended threads not joined yet
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned peak = 0;
  bool stopping = false;
  bool stopped = false;
};

namespace {

void run(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    web_logger()->error("Handler task failed: {}", e.what());
  } catch (...) {
    web_logger()->error("Handler task failed with a non-standard exception");
  }
}

void* thread_main(void* arg) {
  std::shared_ptr<HandlerPool::State> s(
      std::move(*static_cast<std::shared_ptr<HandlerPool::State>*>(arg)));
  delete static_cast<std::shared_ptr<HandlerPool::State>*>(arg);
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // captures die outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woken = s->work.wait_for(lock, s->options.idle_retire,
                                  [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken && s->threads > s->options.min_threads) break;
  }
  --s->threads;
  s->finished.push_back(pthread_self());
  s->ended.notify_all();
  return nullptr;
}

// Starts one thread; false when the system refuses. Called with the mutex held.
bool start_thread(const std::shared_ptr<HandlerPool::State>& s) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max(MIN_STACK, s->options.stack_bytes * STACK_FACTOR));
  auto* arg = new std::shared_ptr<HandlerPool::State>(s);
  pthread_t id;
  int rc = pthread_create(&id, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    web_logger()->error("Cannot start a handler thread ({} running): {}", s->threads,
                        std::strerror(rc));
    return false;
  }
  ++s->threads;
  s->peak = std::max(s->peak, s->threads);
  return true;
}

void join_all(std::vector<pthread_t>& ids) {
  for (pthread_t id : ids) pthread_join(id, nullptr);
  ids.clear();
}

}  // namespace

HandlerPool::HandlerPool(HandlerPoolOptions options) : state_(std::make_shared<State>()) {
  options.min_threads = std::max(1u, options.min_threads);
  options.max_threads = std::max(options.min_threads, options.max_threads);
  state_->options = options;
  std::lock_guard lock(state_->mutex);
  for (unsigned i = 0; i < options.min_threads; ++i) {
    if (!start_thread(state_)) break;
  }
  if (state_->threads == 0) throw std::runtime_error("Cannot start any handler thread");
}

HandlerPool::~HandlerPool() { shutdown(); }

void HandlerPool::submit(std::function<void()> task) {
  State& s = *state_;
  std::vector<pthread_t> finished;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) throw std::logic_error("Handler pool is shut down");
    s.queue.push_back(std::move(task));
    // Idle threads that have not woken yet count as idle: start one only when they cannot
    // take every queued task.
    if (s.idle < s.queue.size() && s.threads < s.options.max_threads) start_thread(state_);
    s.work.notify_one();
    finished.swap(s.finished);
  }
  join_all(finished);
}

void HandlerPool::shutdown() {
  State& s = *state_;
  std::vector<pthread_t> finished;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopped) return;
    s.stopping = true;
    s.work.notify_all();
    s.ended.wait(lock, [&] { return s.threads == 0; });
    s.stopped = true;
    finished.swap(s.finished);
  }
  join_all(finished);
}

unsigned HandlerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

unsigned HandlerPool::peak_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

}  // namespace kivo::web
