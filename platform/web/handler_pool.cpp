#include "platform/web/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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
// A thread that runs out of work first watches the queue for a moment (at most this many
// threads at once): under steady load the next task comes within microseconds, and taking it
// without sleeping spares the submitting I/O thread a futex wake-up, the costliest step of
// a short request.
constexpr std::chrono::microseconds SPIN_TIME{30};
constexpr unsigned MAX_SPINNERS = 2;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// Owned by the pool and shared with its threads, so a thread may finish touching it after
// the pool object is gone. Everything below is guarded by `mutex`, which is only ever held for
// a few instructions: threads are created and joined by the starter thread, outside it, so
// that submit() (called on the I/O threads) never waits for the system to map a stack.
struct HandlerPool::State {
  HandlerPoolOptions options;
  std::mutex mutex;
  std::condition_variable work;     // a task was queued, or stopping
  std::condition_variable ended;    // a thread ended
  std::condition_variable starter;  // threads to start or to join, or stopping
  std::deque<std::function<void()>> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), also read without the mutex by spinners
  std::vector<pthread_t> finished;     // ended threads not joined yet
  unsigned threads = 0;                // running, or asked of the starter
  unsigned to_start = 0;               // asked of the starter, not started yet
  unsigned idle = 0;                   // waiting on `work`
  unsigned spinning = 0;               // watching `queued` without the mutex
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
      s->queued.store(s->queue.size(), std::memory_order_relaxed);
      lock.unlock();
      run(task);
      task = nullptr;  // captures die outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    if (s->spinning < MAX_SPINNERS) {
      ++s->spinning;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
      while (s->queued.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        cpu_relax();
      }
      lock.lock();
      --s->spinning;
      if (!s->queue.empty() || s->stopping) continue;
    }
    ++s->idle;
    bool woken = s->work.wait_for(lock, s->options.idle_retire,
                                  [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken && s->threads > s->options.min_threads) break;
  }
  --s->threads;
  s->finished.push_back(pthread_self());
  s->ended.notify_all();
  s->starter.notify_one();
  return nullptr;
}

// Starts one thread, without the mutex held; false when the system refuses.
bool create_thread(const std::shared_ptr<HandlerPool::State>& s) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max(MIN_STACK, s->options.stack_bytes * STACK_FACTOR));
  auto* arg = new std::shared_ptr<HandlerPool::State>(s);
  pthread_t id;
  int rc = pthread_create(&id, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    web_logger()->error("Cannot start a handler thread: {}", std::strerror(rc));
    return false;
  }
  return true;
}

void join_all(std::vector<pthread_t>& ids) {
  for (pthread_t id : ids) pthread_join(id, nullptr);
  ids.clear();
}

// The starter thread: starts the threads that submit() asked for and joins those that ended.
void starter_main(std::shared_ptr<HandlerPool::State> s) {
  std::vector<pthread_t> finished;
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->starter.wait(lock, [&] { return s->to_start > 0 || !s->finished.empty() || s->stopping; });
    if (s->stopping) {
      s->threads -= s->to_start;  // those never started
      s->to_start = 0;
      s->ended.notify_all();
      return;
    }
    finished.swap(s->finished);
    const bool start = s->to_start > 0;
    if (start) --s->to_start;
    lock.unlock();
    join_all(finished);
    bool started = start && create_thread(s);
    lock.lock();
    if (start && !started) {
      --s->threads;  // the queued tasks wait for a running thread
      s->ended.notify_all();
    }
  }
}

}  // namespace

HandlerPool::HandlerPool(HandlerPoolOptions options) : state_(std::make_shared<State>()) {
  options.min_threads = std::max(1u, options.min_threads);
  options.max_threads = std::max(options.min_threads, options.max_threads);
  state_->options = options;
  unsigned started = 0;
  for (unsigned i = 0; i < options.min_threads; ++i) {
    std::lock_guard lock(state_->mutex);
    if (!create_thread(state_)) break;
    ++state_->threads;
    ++started;
  }
  if (started == 0) throw std::runtime_error("Cannot start any handler thread");
  state_->peak = started;
  starter_ = std::thread(starter_main, state_);
}

HandlerPool::~HandlerPool() { shutdown(); }

void HandlerPool::submit(std::function<void()> task) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopped) throw std::logic_error("Handler pool is shut down");
  s.queue.push_back(std::move(task));
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  // Idle threads that have not woken yet, and threads still starting, will each take a task:
  // ask for one more only when they cannot take every queued task.
  if (!s.stopping && s.idle + s.spinning + s.to_start < s.queue.size() &&
      s.threads < s.options.max_threads) {
    ++s.threads;
    ++s.to_start;
    s.peak = std::max(s.peak, s.threads);
    s.starter.notify_one();
  }
  // Each spinning thread takes one queued task without being woken.
  if (s.queue.size() > s.spinning) s.work.notify_one();
}

void HandlerPool::shutdown() {
  State& s = *state_;
  std::vector<pthread_t> finished;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopped || s.stopping) return;
    s.stopping = true;
    s.starter.notify_one();
  }
  starter_.join();
  {
    std::unique_lock lock(s.mutex);
    s.work.notify_all();
    s.ended.wait(lock, [&] { return s.threads == 0; });
    s.stopped = true;
    finished.swap(s.finished);
  }
  join_all(finished);
}

unsigned HandlerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads - state_->to_start;
}

unsigned HandlerPool::peak_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

}  // namespace kivo::web
