#include "platform/web/handler_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// A thread that runs out of work first spins for a moment (at most this many threads at
// once): under steady load the next task comes within microseconds, and taking it without
// sleeping spares the submitting I/O thread a futex wake-up, the costliest step of a short
// request.
constexpr std::chrono::microseconds SPIN_TIME{30};
constexpr unsigned MAX_SPINNERS = 2;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A mutex that spins briefly before sleeping: its sections are a few instructions long, and
// on this kind of machine a futex sleep and wake cost far more than a short spin.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

// What a waiting thread waits on: submit() hands it a task directly and wakes it alone, so
// a hand-off is one futex wake (none while it still spins) and no shared condition variable.
// Workers live as long as the pool's state and are reused by later threads, so a late wake
// or read by a submitter never touches freed memory.
struct Worker {
  static constexpr std::uint32_t WAITING = 0, TASK = 1, STOP = 2;
  std::atomic<std::uint32_t> word{WAITING};  // futex word
  std::atomic<bool> sleeping{false};         // in futex_wait, or about to be
  std::function<void()> task;                // set with word = TASK, under the mutex
};

void futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t value,
                    std::chrono::nanoseconds timeout) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, &ts,
          nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// Linux 6.16 and later give each process its own futex hash table, sized for at most four
// waiters per core (32 slots on 8 cores). Thousands of handler threads sleeping on their own
// words then share each slot by the hundred, and every wake-up walks that chain. The table is
// grown to a slot per thread the pool may run; older kernels refuse the call and keep using
// the system's table, which is sized for this already.
constexpr int PR_FUTEX_HASH_OPTION = 78;
constexpr unsigned long PR_FUTEX_HASH_SET_SLOTS = 1, PR_FUTEX_HASH_GET_SLOTS = 2;

void fit_futex_hash(unsigned threads) {
  unsigned long slots = 16;
  while (slots < threads) slots <<= 1;
  const int current = prctl(PR_FUTEX_HASH_OPTION, PR_FUTEX_HASH_GET_SLOTS, 0, 0, 0);
  if (current < 0 || static_cast<unsigned long>(current) >= slots) return;
  prctl(PR_FUTEX_HASH_OPTION, PR_FUTEX_HASH_SET_SLOTS, slots, 0, 0);
}

}  // namespace

// Owned by the pool and shared with its threads, so a thread may finish touching it after
// the pool object is gone. Everything below is guarded by `mutex`, which is only ever held for
// a few instructions: threads are created and joined by the starter thread, outside it, so
// that submit() (called on the I/O threads) never waits for the system to map a stack.
// The queue holds tasks only while no thread waits: a thread takes the queue's head before
// it waits, and submit() gives a task to a waiting thread before it queues one.
struct HandlerPool::State {
  HandlerPoolOptions options;
  AdaptiveMutex mutex;
  std::condition_variable_any ended;    // a thread ended
  std::condition_variable_any starter;  // threads to start or to join, or stopping
  std::deque<std::function<void()>> queue;
  std::deque<Worker> workers;         // every worker made; addresses stay
  std::vector<Worker*> spare;         // of ended threads, for new ones
  std::vector<Worker*> waiting;       // threads without a task, the most recent last
  std::atomic<unsigned> spinning{0};  // waiting threads still spinning
  std::vector<pthread_t> finished;    // ended threads not joined yet
  unsigned threads = 0;               // running, or asked of the starter
  unsigned to_start = 0;              // asked of the starter, not started yet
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

// Waits, without the mutex, until a task or a stop is handed over or `timeout` passes;
// returns the worker's word.
std::uint32_t wait_for_task(HandlerPool::State& s, Worker& self,
                            std::chrono::milliseconds timeout) {
  if (s.spinning.fetch_add(1) < MAX_SPINNERS) {
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    // The clock is read now and then only: on a virtual machine a read costs as much as the
    // whole hand-off the spin is there to catch.
    for (unsigned i = 1; self.word.load(std::memory_order_acquire) == Worker::WAITING; ++i) {
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      cpu_relax();
    }
  }
  s.spinning.fetch_sub(1);
  std::uint32_t word = self.word.load(std::memory_order_acquire);
  if (word != Worker::WAITING) return word;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  self.sleeping.store(true);  // seq_cst: pairs with the submitter's store of the word
  for (;;) {
    word = self.word.load();
    if (word != Worker::WAITING) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    futex_wait_for(self.word, Worker::WAITING, left);
  }
  self.sleeping.store(false);
  return self.word.load(std::memory_order_acquire);
}

bool create_thread(const std::shared_ptr<HandlerPool::State>& s);

void* thread_main(void* arg) {
  std::shared_ptr<HandlerPool::State> s(
      std::move(*static_cast<std::shared_ptr<HandlerPool::State>*>(arg)));
  delete static_cast<std::shared_ptr<HandlerPool::State>*>(arg);
  std::unique_lock lock(s->mutex);
  // In a burst a new thread first starts one more of those asked for: the pool then grows
  // by doubling rather than one thread at a time from the starter.
  if (s->to_start > 0 && !s->stopping) {
    --s->to_start;
    lock.unlock();
    const bool started = create_thread(s);
    lock.lock();
    if (!started) {
      --s->threads;
      s->ended.notify_all();
    }
  }
  Worker* self;
  if (!s->spare.empty()) {
    self = s->spare.back();
    s->spare.pop_back();
  } else {
    self = &s->workers.emplace_back();
  }
  std::function<void()> task;
  bool leave = false;
  while (!leave) {
    if (!s->queue.empty()) {
      task = std::move(s->queue.front());
      s->queue.pop_front();
    } else if (s->stopping) {
      break;
    } else {
      self->word.store(Worker::WAITING, std::memory_order_relaxed);
      s->waiting.push_back(self);
      for (;;) {
        lock.unlock();
        const std::uint32_t word = wait_for_task(*s, *self, s->options.idle_retire);
        lock.lock();
        if (word == Worker::TASK || self->word.load() == Worker::TASK) {
          task = std::move(self->task);
          self->task = nullptr;
          break;
        }
        if (self->word.load() == Worker::STOP) {
          leave = true;  // shutdown took it off the waiting list
          break;
        }
        // Timed out, still on the waiting list: a spare thread retires.
        if (s->threads > s->options.min_threads) {
          s->waiting.erase(std::find(s->waiting.begin(), s->waiting.end(), self));
          leave = true;
          break;
        }
      }
      if (leave) break;
    }
    lock.unlock();
    run(task);
    task = nullptr;  // captures die outside the lock
    lock.lock();
  }
  s->spare.push_back(self);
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
  fit_futex_hash(options.max_threads);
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
  Worker* handed = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) throw std::logic_error("Handler pool is shut down");
    if (!s.waiting.empty() && !s.stopping) {
      handed = s.waiting.back();  // the most recent: still spinning, or its stack still warm
      s.waiting.pop_back();
      handed->task = std::move(task);
      handed->word.store(Worker::TASK);  // seq_cst: pairs with the waiter's `sleeping`
    } else {
      s.queue.push_back(std::move(task));
      // Threads still starting will each take a task: ask for one more only when they
      // cannot take every queued task.
      if (!s.stopping && s.to_start < s.queue.size() && s.threads < s.options.max_threads) {
        ++s.threads;
        ++s.to_start;
        s.peak = std::max(s.peak, s.threads);
        s.starter.notify_one();
      }
    }
  }
  if (handed != nullptr && handed->sleeping.load()) futex_wake(handed->word);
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
  std::vector<Worker*> waiting;
  {
    std::unique_lock lock(s.mutex);
    waiting.swap(s.waiting);
    for (Worker* w : waiting) w->word.store(Worker::STOP);
  }
  for (Worker* w : waiting) futex_wake(w->word);
  {
    std::unique_lock lock(s.mutex);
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
