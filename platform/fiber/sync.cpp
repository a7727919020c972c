// Waits and what is built on them: Waiter, Mutex, CondVar, Semaphore, sleeping. A wait is the
// waiter's word on its own stack; nothing is allocated for it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace asio = boost::asio;

namespace {

// A waiting thread's record, on its stack; the word it sleeps on is set once it is woken.
struct alignas(8) ThreadPark {
  std::atomic<std::uint32_t> woken{0};
};

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Sleeps while `word` is 0, until `deadline` when there is one; true once it is set.
bool futex_wait(std::atomic<std::uint32_t>& word, std::optional<Clock::time_point> deadline) {
  timespec until{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline->time_since_epoch());  // steady_clock counts CLOCK_MONOTONIC
    until.tv_sec = static_cast<std::time_t>(ns.count() / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  }
  while (word.load(std::memory_order_acquire) == 0) {
    const long r =
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0,
                  deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) return word.load(std::memory_order_acquire) != 0;
  }
  return true;
}

}  // namespace

namespace detail {

void WaitQueue::push(Waiter& w) noexcept {
  w.next_ = nullptr;
  w.prev_ = tail_;
  (tail_ != nullptr ? tail_->next_ : head_) = &w;
  tail_ = &w;
}

Waiter* WaitQueue::pop() noexcept {
  Waiter* w = head_;
  if (w != nullptr) remove(*w);
  return w;
}

void WaitQueue::remove(Waiter& w) noexcept {
  if (w.prev_ == nullptr && head_ != &w) return;  // not queued
  (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
  (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
  w.next_ = w.prev_ = nullptr;
}

bool resume_here(Waiter& w) noexcept {
  std::uintptr_t occupant = 0;
  if (!w.claim(occupant)) return false;
  if (occupant != Waiter::EMPTY && (occupant & Waiter::THREAD) == 0)
    switch_in(reinterpret_cast<Fiber*>(occupant));
  else
    Waiter::finish(occupant);
  return true;
}

}  // namespace detail

bool Waiter::claim(std::uintptr_t& occupant) noexcept {
  std::uintptr_t seen = baton_.load(std::memory_order_acquire);
  while (seen != POSTED && seen != TIMED_OUT) {
    if (baton_.compare_exchange_weak(seen, POSTED, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      occupant = seen;
      return true;
    }
  }
  return false;
}

void Waiter::finish(std::uintptr_t occupant) noexcept {
  if (occupant == EMPTY) return;  // woken before it waited: wait() returns at once
  if ((occupant & THREAD) != 0) {
    auto& park = *reinterpret_cast<ThreadPark*>(occupant & ~THREAD);
    park.woken.store(1, std::memory_order_release);
    futex_wake(park.woken);  // the word's address only: the thread may already be gone
    return;
  }
  detail::post_resume(reinterpret_cast<Fiber*>(occupant));
}

bool Waiter::wake() noexcept {
  std::uintptr_t occupant = 0;
  if (!claim(occupant)) return false;
  // After the claim the waiter stays until its resumption: only the occupant is touched.
  finish(occupant);
  return true;
}

bool Waiter::wait(std::optional<Clock::time_point> deadline) {
  Fiber* f = detail::current;
  ThreadPark park;
  const std::uintptr_t self = f != nullptr ? reinterpret_cast<std::uintptr_t>(f)
                                           : reinterpret_cast<std::uintptr_t>(&park) | THREAD;
  std::uintptr_t seen = EMPTY;
  if (!baton_.compare_exchange_strong(seen, self, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return seen == POSTED;

  if (f == nullptr) {
    count_thread_wait(ThreadWait::waiter);
    if (futex_wait(park.woken, deadline)) return true;
    seen = self;
    if (baton_.compare_exchange_strong(seen, TIMED_OUT, std::memory_order_acq_rel)) return false;
    futex_wait(park.woken, std::nullopt);  // woken just as the time ran out
    return true;
  }

  if (!deadline) {
    detail::suspend();
    return true;
  }
  // The timer's handler refers to this frame: the frame stays until the handler has run or
  // is sure to see it cancelled.
  struct Timing {
    Waiter* waiter;
    Fiber* fiber;
    bool fired = false;
    bool awaited = false;  // woken first; the fiber waits for the handler
  } timing{this, f};
  asio::steady_timer timer(*f->context, *deadline);
  timer.async_wait(detail::with_op_storage([&timing](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    timing.fired = true;
    std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(timing.fiber);
    if (timing.waiter->baton_.compare_exchange_strong(expected, TIMED_OUT,
                                                      std::memory_order_acq_rel) ||
        timing.awaited)
      detail::switch_in(timing.fiber);
  }));
  detail::suspend();
  if (baton_.load(std::memory_order_acquire) == TIMED_OUT) return false;
  if (timer.cancel() == 0 && !timing.fired) {
    timing.awaited = true;
    detail::suspend();
  }
  return true;
}

void Mutex::lock() {
  Waiter w;
  {
    std::lock_guard lock(guard_);
    if (!locked_) {
      locked_ = true;
      return;
    }
    waiters_.push(w);
  }
  w.wait();  // unlock() hands the lock over
}

bool Mutex::try_lock() {
  std::lock_guard lock(guard_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  std::uintptr_t next = 0;
  {
    std::lock_guard lock(guard_);
    Waiter* w = waiters_.pop();
    if (w == nullptr) {
      locked_ = false;
      return;
    }
    w->claim(next);  // waits for the lock without a deadline: always claimed
  }
  Waiter::finish(next);
}

void CondVar::enqueue(Waiter& w) {
  std::lock_guard lock(guard_);
  waiters_.push(w);
}

void CondVar::forget(Waiter& w) {
  std::lock_guard lock(guard_);
  waiters_.remove(w);
}

// Under the guard: a waiter that timed out leaves only once it is off the queue, so the one
// taken here is still there when claimed.
void CondVar::notify_one() {
  std::uintptr_t next = 0;
  {
    std::lock_guard lock(guard_);
    for (;;) {
      Waiter* w = waiters_.pop();
      if (w == nullptr) return;
      if (w->claim(next)) break;  // one that timed out meanwhile does not count
    }
  }
  Waiter::finish(next);
}

void CondVar::notify_all() {
  std::lock_guard lock(guard_);
  while (Waiter* w = waiters_.pop()) w->wake();
}

void Semaphore::acquire() {
  Waiter w;
  {
    std::lock_guard lock(guard_);
    if (free_ > 0) {
      --free_;
      return;
    }
    waiters_.push(w);
  }
  w.wait();  // release() hands its unit over
}

void Semaphore::release() {
  std::uintptr_t next = 0;
  {
    std::lock_guard lock(guard_);
    Waiter* w = waiters_.pop();
    if (w == nullptr) {
      ++free_;
      return;
    }
    w->claim(next);  // waits without a deadline: always claimed
  }
  Waiter::finish(next);
}

void sleep_until(Clock::time_point deadline) {
  if (!in_fiber()) {
    count_thread_wait(ThreadWait::sleep);
    std::this_thread::sleep_until(deadline);
    return;
  }
  Waiter w;
  w.wait(deadline);
}

}  // namespace kivo::fiber
