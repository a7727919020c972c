// Waits and what is built on them: Waiter, CondVar, Semaphore (and Mutex on it). A wait is the
// waiter's word on its own stack; nothing is allocated for it.
#include <boost/asio/steady_timer.hpp>

#include "platform/fiber/run.h"
#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace asio = boost::asio;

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

void resume_here(Waiter& w) noexcept {
  std::uintptr_t occupant = 0;
  if (w.claim(occupant) && occupant != Waiter::EMPTY) switch_in(reinterpret_cast<Fiber*>(occupant));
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
  if (f == nullptr) {
    if (baton_.load(std::memory_order_acquire) == POSTED) return true;
    return run([&] { return wait(deadline); });
  }
  std::uintptr_t seen = EMPTY;
  if (!baton_.compare_exchange_strong(seen, reinterpret_cast<std::uintptr_t>(f),
                                      std::memory_order_acq_rel, std::memory_order_acquire))
    return seen == POSTED;

  if (!deadline) {
    detail::suspend();
    return true;
  }
  // The timer's handler refers to this frame: the frame stays until the handler has run or
  // is sure to see it cancelled.
  bool fired = false;
  bool awaited = false;  // woken first; the fiber waits for the handler
  asio::steady_timer timer(*f->context, *deadline);
  timer.async_wait(detail::with_op_storage([&](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    fired = true;
    std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(f);
    if (baton_.compare_exchange_strong(expected, TIMED_OUT, std::memory_order_acq_rel) || awaited)
      detail::switch_in(f);
  }));
  detail::suspend();
  if (baton_.load(std::memory_order_acquire) == TIMED_OUT) return false;
  if (timer.cancel() == 0 && !fired) {
    awaited = true;
    detail::suspend();
  }
  return true;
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

}  // namespace kivo::fiber
