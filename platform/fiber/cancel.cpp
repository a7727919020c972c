/*
 * Callbacks link themselves into the flag's list under its mutex; cancelling drains that list,
 * newest first, and runs each one with the mutex released.
 */
#include "platform/fiber/cancel.h"

#include <utility>

namespace kivo::fiber {

void CancelFlag::cancel() noexcept {
  // A second cancel returns here, perhaps while the first is still running callbacks.
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  std::unique_lock lock(mutex_);
  runner_ = std::this_thread::get_id();
  while (CancelCallback* callback = head_) {
    callback->unlink();
    running_ = callback;
    // Lets `fn_` register or destroy other callbacks of this flag without deadlock.
    lock.unlock();
    callback->fn_();
    lock.lock();
    running_ = nullptr;
  }
  runner_ = {};
}

CancelCallback::CancelCallback(const CancelFlag* flag, std::function<void()> fn)
    : flag_(flag), fn_(std::move(fn)) {
  if (flag_ == nullptr) return;
  {
    std::lock_guard lock(flag_->mutex_);
    // cancel() sets the flag before it locks, so a callback is either linked in time to be drained
    // or sees the flag set here.
    if (!flag_->cancelled()) {
      next_ = flag_->head_;
      if (next_ != nullptr) next_->prev_ = this;
      flag_->head_ = this;
      linked_ = true;
      return;
    }
  }
  fn_();
}

CancelCallback::~CancelCallback() {
  if (flag_ == nullptr) return;
  std::unique_lock lock(flag_->mutex_);
  if (linked_) {
    unlink();
    return;
  }
  // Its run on another thread ends before the callback's storage goes.
  while (flag_->running_ == this && flag_->runner_ != std::this_thread::get_id()) {
    // cancel() needs the mutex to clear `running_`.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

void CancelCallback::unlink() noexcept {
  (prev_ != nullptr ? prev_->next_ : flag_->head_) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  next_ = prev_ = nullptr;
  linked_ = false;
}

}  // namespace kivo::fiber
