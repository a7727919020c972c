// The pool of threads for calls that cannot be made without blocking (drivers with no
// non-blocking mode): a fiber hands its call over and suspends until the call has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fiber/run.h"
#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace {

std::atomic<std::size_t> blocking_threads{DEFAULT_BLOCKING_THREADS};

// Threads started on demand up to a bound, then calls queue. A call is a node on the caller's
// suspended stack: queuing it allocates nothing. A thread that ran out of calls looks for more
// for a short while before it sleeps, so calls in a steady stream are taken without waking a
// sleeper. The sleeper woken is the one that slept last: calls now and then keep going to the
// same few threads, and the others' stacks and heaps are not touched again.
class BlockingPool {
 public:
  struct Call {
    const std::function<void()>& fn;
    Fiber* fiber;  // suspended until the call has ended
    std::exception_ptr error{};
    Call* next = nullptr;
  };

  explicit BlockingPool(unsigned generation) : generation(generation) {}
  const unsigned generation;  // of the process it was made in

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      while (sleepers_ != nullptr) wake_sleeper();
    }
    for (auto& t : threads_) t.join();
  }

  void start_all() {
    std::lock_guard lock(mutex_);
    while (threads_.size() < blocking_threads.load(std::memory_order_relaxed))
      threads_.emplace_back([this] { work(); });
  }

  void submit(Call& call) {
    std::lock_guard lock(mutex_);
    (tail_ != nullptr ? tail_->next : head_) = &call;
    tail_ = &call;
    const std::size_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
    // A thread that is not running a call takes one soon: looking, asleep, or between the
    // two (one that has just ended its call).
    const std::size_t free = threads_.size() - running_.load(std::memory_order_relaxed);
    if (queued > free && threads_.size() < blocking_threads.load(std::memory_order_relaxed)) {
      threads_.emplace_back([this] { work(); });
      return;
    }
    if (queued > looking_.load(std::memory_order_relaxed) && sleepers_ != nullptr) wake_sleeper();
  }

 private:
  static constexpr std::chrono::microseconds LOOK_TIME{15};
  // Threads that look at once; the others sleep at once (many looking threads take the cores
  // the I/O threads need).
  static constexpr std::size_t MAX_LOOKING = 2;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // A sleeping thread, on its own stack while it sleeps.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
    Sleeper* below = nullptr;
  };

  void wake_sleeper() {  // under mutex_, with a sleeper
    Sleeper* s = sleepers_;
    sleepers_ = s->below;
    s->woken = true;
    s->wake.notify_one();  // under the mutex: the sleeper cannot be gone yet
  }

  Call* pop() {  // under mutex_
    Call* call = head_;
    if (call == nullptr) return nullptr;
    head_ = call->next;
    if (head_ == nullptr) tail_ = nullptr;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    running_.fetch_add(1, std::memory_order_relaxed);
    return call;
  }

  // A queued call taken within LOOK_TIME, or null (at once when MAX_LOOKING threads look
  // already). Only try_lock: a looking thread never sleeps on the mutex, nor holds up a
  // submitter for long.
  Call* look() {
    if (looking_.fetch_add(1, std::memory_order_relaxed) >= MAX_LOOKING) {
      looking_.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + LOOK_TIME;
    Call* call = nullptr;
    for (;;) {
      if (queued_.load(std::memory_order_relaxed) > 0 && mutex_.try_lock()) {
        call = pop();
        mutex_.unlock();
        if (call != nullptr) break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      for (int i = 0; i < 8; ++i) pause();
    }
    looking_.fetch_sub(1, std::memory_order_relaxed);
    return call;
  }

  void work() {
    for (;;) {
      Call* call = look();
      if (call == nullptr) {
        std::unique_lock lock(mutex_);
        while (!stopping_ && head_ == nullptr) {
          Sleeper me;
          me.below = sleepers_;
          sleepers_ = &me;
          me.wake.wait(lock, [&me] { return me.woken; });
        }
        call = pop();
        if (call == nullptr) return;  // stopping, nothing left
      }
      run_call(*call);
      // Free before the caller can hand over its next call.
      running_.fetch_sub(1, std::memory_order_relaxed);
      // The fiber may go on at once: nothing of its frame is touched after.
      detail::post_resume(call->fiber);
    }
  }

  // Runs the call with its fiber's local slots; a pool thread has none of its own.
  static void run_call(Call& call) {
    std::swap(detail::thread_locals, call.fiber->locals);
    try {
      call.fn();
    } catch (...) {
      call.error = std::current_exception();
    }
    std::swap(detail::thread_locals, call.fiber->locals);
  }

  std::mutex mutex_;  // guards head_, tail_, sleepers_, stopping_ and threads_
  Call* head_ = nullptr;
  Call* tail_ = nullptr;
  std::atomic<std::size_t> queued_{0};   // calls in the queue; changed under mutex_
  std::atomic<std::size_t> looking_{0};  // threads looking for calls before they sleep
  std::atomic<std::size_t> running_{0};  // threads running a call; taken under mutex_
  Sleeper* sleepers_ = nullptr;          // the last to sleep first
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

BlockingPool& blocking_pool() { return process_own<BlockingPool>(); }

}  // namespace

void set_blocking_threads(std::size_t count) {
  if (count == 0 || count > MAX_BLOCKING_THREADS)
    throw std::invalid_argument("blocking threads: expected 1 to " +
                                std::to_string(MAX_BLOCKING_THREADS));
  blocking_threads.store(count, std::memory_order_relaxed);
}

void start_blocking_threads() { blocking_pool().start_all(); }

namespace detail {

void run_blocking(const std::function<void()>& fn) {
  BlockingPool::Call call{fn, current};
  // The fiber's thread runs the posted resumption only once the fiber has suspended below.
  blocking_pool().submit(call);
  suspend();
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace detail

}  // namespace kivo::fiber
