#pragma once
// Cancellation of the work a fiber (or thread) does for someone: the owner sets the flag when
// that caller goes away (the server, when a request's client leaves); outbound calls made for
// it check the flag and give up early.
#include <atomic>

#include "platform/fiber/fiber.h"

namespace kivo::fiber {

class CancelFlag {
 public:
  void cancel() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

// The flag of the request the calling fiber (or thread) works for; null outside a request.
inline const CancelFlag* current_cancel_flag() noexcept {
  return static_cast<const CancelFlag*>(local_slot(CANCEL_SLOT));
}

inline bool current_request_cancelled() noexcept {
  const CancelFlag* flag = current_cancel_flag();
  return flag != nullptr && flag->cancelled();
}

// Makes `flag` the calling fiber's (or thread's) current flag while the scope lives.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) noexcept : previous_(current_cancel_flag()) {
    set(flag);
  }
  ~CancelScope() { set(previous_); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  static void set(const CancelFlag* flag) noexcept {
    local_slot(CANCEL_SLOT) = const_cast<CancelFlag*>(flag);
  }
  const CancelFlag* previous_;
};

}  // namespace kivo::fiber
