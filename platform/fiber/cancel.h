#pragma once
// Cancellation of the work a fiber (or thread) does for someone: the owner cancels the flag when
// that caller goes away (the server, when a request's client leaves). What waits for the caller
// registers a CancelCallback and is woken by the cancel itself: an outbound transfer ends, a wait
// for a place ends, a running statement is cancelled.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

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
  mutable std::mutex mutex_;                   // guards the list and the running callback
  mutable CancelCallback* head_ = nullptr;     // registered, not run
  mutable CancelCallback* running_ = nullptr;  // the callback cancel() runs now
  mutable std::thread::id runner_;             // the thread that runs it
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

}  // namespace kivo::fiber
