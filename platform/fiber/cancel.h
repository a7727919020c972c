#pragma once
// Cancellation of the work a fiber (or thread) does for someone: the owner cancels the flag when
// that caller goes away (the server, when a request's client leaves). What waits for the caller
// registers a CancelCallback and is woken by the cancel itself: an outbound transfer ends, a wait
// for a place ends, a running statement is cancelled.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fiber/context.h"
#include "platform/fiber/fiber.h"

namespace kivo::fiber {

class CancelCallback;

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Sets the flag, then runs every callback registered with it, once, on this thread.
  void cancel() noexcept;
  bool cancelled() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  friend class CancelCallback;
  mutable std::mutex mutex_;                  // guards the list and the running callback
  mutable CancelCallback* head_ = nullptr;    // registered, not run
  mutable CancelCallback* running_ = nullptr;  // the callback cancel() runs now
  mutable std::thread::id runner_;            // the thread that runs it
  std::atomic<bool> set_{false};
};

// Runs `fn` once when `flag` (may be null) is cancelled: in the constructor when it already is,
// else on the thread that cancels it. `fn` runs on the canceller's thread, which may be an I/O
// thread: it wakes or hands work on, it does not block, and it does not throw. The destructor
// unregisters it; when `fn` runs on another thread at that time, it waits until `fn` returned.
class CancelCallback {
 public:
  CancelCallback(const CancelFlag* flag, std::function<void()> fn);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  friend class CancelFlag;
  void unlink() noexcept;  // under the flag's mutex

  const CancelFlag* flag_;
  std::function<void()> fn_;
  CancelCallback* next_ = nullptr;
  CancelCallback* prev_ = nullptr;
  bool linked_ = false;
};

// The flag of the request the calling fiber (or thread) works for; null outside a request.
inline const CancelFlag* current_cancel_flag() noexcept {
  const RequestContext* context = current_request();
  return context != nullptr ? context->cancel : nullptr;
}

inline bool current_request_cancelled() noexcept {
  const CancelFlag* flag = current_cancel_flag();
  return flag != nullptr && flag->cancelled();
}

// Makes `flag` the cancel of the calling fiber's (or thread's) request while the scope lives;
// the rest of the request's context stays. Outside a request, it makes one of its own.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) : context_(current_request()) {
    if (context_ == nullptr) {
      context_ = &mine_;
      local_slot(REQUEST_SLOT) = &mine_;
      own_ = true;
    }
    previous_ = context_->cancel;
    context_->cancel = flag;
  }
  ~CancelScope() {
    context_->cancel = previous_;
    if (own_) local_slot(REQUEST_SLOT) = nullptr;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  RequestContext* context_;
  RequestContext mine_;
  const CancelFlag* previous_ = nullptr;
  bool own_ = false;  // made mine_ the current context
};

}  // namespace kivo::fiber
