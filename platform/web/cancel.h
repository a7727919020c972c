#pragma once
// Cancellation of the work done for one request: the server sets the flag when the caller
// goes away; code running for the request (outbound calls) checks it and gives up early.
#include <atomic>

namespace kivo::web {

class CancelFlag {
 public:
  void cancel() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

namespace detail {
inline thread_local const CancelFlag* current_cancel_flag = nullptr;
}

// The flag of the request the calling thread works for; null outside a request.
inline const CancelFlag* current_cancel_flag() noexcept { return detail::current_cancel_flag; }

inline bool current_request_cancelled() noexcept {
  const CancelFlag* flag = detail::current_cancel_flag;
  return flag != nullptr && flag->cancelled();
}

// Makes `flag` the calling thread's current flag while the scope lives.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) noexcept : previous_(detail::current_cancel_flag) {
    detail::current_cancel_flag = flag;
  }
  ~CancelScope() { detail::current_cancel_flag = previous_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* previous_;
};

}  // namespace kivo::web
