#pragma once
// Stackful fibers pinned to the thread of the io_context that started them. Code running in a
// fiber is written as plain calls; what it waits on (a wake-up, a timer, a blocking call run
// elsewhere) suspends the fiber and frees the thread for other work. Every wait here also works
// outside fibers, in a fiber of its own that the calling thread runs until the wait ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace kivo::fiber {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t DEFAULT_STACK_BYTES = std::size_t(1) << 20;

// What start() throws when the process has no room for another fiber: its fibers are at their
// budget, or no stack can be mapped. The work is refused; the process goes on.
class NoRoom : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `fn` as a fiber on the thread that runs `context`; it stays on that thread. `fn` must
// not throw. `stack_bytes` is address space: only the pages a fiber touches cost memory. The
// stack is made here, so NoRoom reaches the caller and `fn` is then dropped unrun.
void start(boost::asio::io_context& context, std::function<void()> fn,
           std::size_t stack_bytes = DEFAULT_STACK_BYTES);
// As start(), for work whose caller keeps `arg` until the fiber ends: from a handler of
// `context` on its thread, `call(arg)` runs at once, until it first waits or returns, and then
// start_now() returns (elsewhere, and inside a fiber, it is posted as start() does). Nothing is
// allocated for the call.
void start_now(boost::asio::io_context& context, void (*call)(void*), void* arg,
               std::size_t stack_bytes = DEFAULT_STACK_BYTES);

// Fibers alive at once in the process, at most: as many as stacks may be mapped (each is two of
// the kernel's limited count of mappings, vm.max_map_count, beside every other mapping). The
// stacks kept for reuse count among the mapped ones, so a start can also fail for want of a
// mapping while fewer fibers run.
std::size_t fiber_budget() noexcept;
void set_fiber_budget(std::size_t fibers) noexcept;  // for tests; 0 restores the default
std::size_t live_fibers() noexcept;

// Readies the calling loop thread for a burst of fibers: grows its heap and maps up to `stacks`
// stacks in advance (within the thread's cache and a bound for the process), so that the burst
// does not take the memory-map lock, which every page fault waits for, at each heap page and
// stack. Costs address space only; call once, at the thread's start.
void prepare_thread(std::size_t stacks, std::size_t stack_bytes = DEFAULT_STACK_BYTES) noexcept;

bool in_fiber() noexcept;
// The context the calling fiber runs on; null outside fibers.
boost::asio::io_context* current_context() noexcept;

class Waiter;

namespace detail {
// Runs `call` on a thread for blocking calls while the calling fiber is suspended.
void run_blocking(const std::function<void()>& call);
// Hands `pass` a call of `fn` that keeps its result, then returns that result.
template <class F, class Pass>
std::invoke_result_t<F&> keeping_result(F& fn, Pass&& pass) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    pass([&fn] { fn(); });
  } else {
    std::optional<R> out;
    pass([&fn, &out] { out.emplace(fn()); });
    return std::move(*out);
  }
}
// On the loop of the waiting fiber: wakes it by switching to it at once.
void resume_here(Waiter& w) noexcept;

// Waiters in the order they came, linked through themselves; the owner guards it.
class WaitQueue {
 public:
  void push(Waiter& w) noexcept;
  Waiter* pop() noexcept;
  void remove(Waiter& w) noexcept;  // nothing when `w` is not queued

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};
}  // namespace detail

// One wait of the calling fiber, on the waiter's stack. The first wake() or the deadline ends
// it, later ones do nothing. One word holds the wait's state: empty, posted, timed out, or the
// fiber that waits.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // From any thread, also before wait(). False when the wait had already ended. Once it
  // returns, the waiter may be gone.
  bool wake() noexcept;
  // Waits until woken or `deadline`; true when woken. Once per Waiter.
  bool wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  friend class detail::WaitQueue;
  friend class CondVar;
  friend class Semaphore;
  friend void detail::resume_here(Waiter& w) noexcept;

  static constexpr std::uintptr_t EMPTY = 0;
  static constexpr std::uintptr_t POSTED = 2;
  static constexpr std::uintptr_t TIMED_OUT = 4;

  // Ends the wait unless it has ended; `occupant` is then who to resume with finish(). In
  // between, the waiter stays: a queue claims under its guard, resumes after it.
  bool claim(std::uintptr_t& occupant) noexcept;
  static void finish(std::uintptr_t occupant) noexcept;

  std::atomic<std::uintptr_t> baton_{EMPTY};
  Waiter* next_ = nullptr;  // in a WaitQueue, under its owner's guard
  Waiter* prev_ = nullptr;
};

// Counts free units (pooled connections); a release hands its unit to the longest waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t count) : free_(count) {}
  void acquire();
  void release();

 private:
  std::mutex guard_;
  std::size_t free_;           // guarded by guard_
  detail::WaitQueue waiters_;  // guarded by guard_
};

// Held across suspensions: a fiber that waits for it suspends; each waiter is handed the lock in
// turn.
class Mutex {
 public:
  void lock() { unit_.acquire(); }
  void unlock() { unit_.release(); }

 private:
  Semaphore unit_{1};
};

// Waits with any lock (std::mutex or Mutex): the lock is released while the waiter is parked.
class CondVar {
 public:
  template <class Lock>
  void wait(Lock& lock) {
    Waiter w;
    enqueue(w);
    lock.unlock();
    w.wait();
    lock.lock();
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  template <class Lock>
  std::cv_status wait_until(Lock& lock, Clock::time_point deadline) {
    Waiter w;
    enqueue(w);
    lock.unlock();
    const bool woken = w.wait(deadline);
    if (!woken) forget(w);  // a notifier that took it meanwhile is done with it after this
    lock.lock();
    return woken ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Lock, class Pred>
  bool wait_until(Lock& lock, Clock::time_point deadline, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period>
  std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout) {
    return wait_until(lock, deadline_after(timeout));
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    return wait_until(lock, deadline_after(timeout), std::move(pred));
  }
  void notify_one();
  void notify_all();

  template <class Rep, class Period>
  static Clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
    const auto now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    if (std::chrono::duration<double>(timeout).count() > 1e9) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
  }

 private:
  void enqueue(Waiter& w);
  void forget(Waiter& w);

  std::mutex guard_;
  detail::WaitQueue waiters_;  // guarded by guard_
};

template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> length) {
  Waiter nobody_wakes;
  nobody_wakes.wait(CondVar::deadline_after(length));
}

// Readiness of a descriptor, for code that does its own non-blocking I/O.
enum class FdEvent { readable, writable };
enum class FdWait { ready, timed_out };
// Waits until `fd` (a socket or a pipe) is readable (or writable), or until `deadline`. An error
// or hang-up on the descriptor counts as ready: the next I/O call reports it. In a fiber the fiber
// suspends on its own loop, one waiter per descriptor at a time.
FdWait wait_fd(int fd, FdEvent event, std::optional<Clock::time_point> deadline = std::nullopt);

// In a fiber: runs `fn` on a small bounded pool of threads for calls that cannot be made
// without blocking (drivers with no non-blocking mode) and suspends until it ends; its result or
// exception comes back. Outside fibers: runs it here. `fn` sees the calling fiber's local slots.
template <class F>
std::invoke_result_t<F&> run_blocking(F&& fn) {
  if (!in_fiber()) return fn();
  return detail::keeping_result(fn, detail::run_blocking);
}

// Threads of that pool at most; set at start, before the first call.
inline constexpr std::size_t DEFAULT_BLOCKING_THREADS = 64;
inline constexpr std::size_t MAX_BLOCKING_THREADS = 4096;
void set_blocking_threads(std::size_t count);  // throws std::invalid_argument past the bounds
// Starts every thread for blocking calls now rather than as calls first find all busy: a server's
// memory then does not grow each time its blocking calls reach a new number at once.
void start_blocking_threads();

// Storage that belongs to the running fiber (the thread's own outside fibers). Slot 0 holds the
// request's context (platform/request); the others are free.
inline constexpr std::size_t LOCAL_SLOTS = 4;
void*& local_slot(std::size_t index) noexcept;

}  // namespace kivo::fiber
