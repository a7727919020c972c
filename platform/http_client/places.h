#pragma once
// Internal to the HTTP client: the places of the outbound share, taken by calls in flight.
#include <chrono>
#include <cstddef>
#include <mutex>

namespace kivo::fiber {
class CancelFlag;
class Waiter;
}

namespace kivo::http::detail {

void count_connection_opened() noexcept;
void count_connection_closed() noexcept;

// A call's place in the share: waited for in turn with the other calls of the process, on
// whatever thread they run.
class Places {
 public:
  explicit Places(std::size_t total) : total_(total) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // A call's wait, on its fiber's stack. Linked and granted under the places' mutex.
  struct Ticket {
    Ticket* next = nullptr;
    Ticket* prev = nullptr;
    kivo::fiber::Waiter* waiter = nullptr;  // the fiber's current wait, if it waits
    bool queued = false;
    bool granted = false;
    bool own = false;  // granted by grant(): the place was the granter's already
  };

  // From a fiber: takes a place, waiting in `t` until one is free. False when `deadline` came
  // first or `cancel` (may be null; looked at every CANCEL_SWEEP) was set meanwhile.
  bool take(Ticket& t, std::chrono::steady_clock::time_point deadline,
            const kivo::fiber::CancelFlag* cancel);
  // Gives a place its caller holds to the waiting `t`, out of turn; false when `t` no longer
  // waits.
  bool grant(Ticket& t);
  // A free place if nobody waits for one, without waiting.
  bool try_take();
  // Hands the place to the longest waiter, or frees it.
  void give();

  std::size_t total() const noexcept { return total_; }
  std::size_t taken() const;
  std::size_t waiting() const;

 private:
  void leave(Ticket& t) noexcept;
  void check_fork() noexcept;

  const std::size_t total_;
  mutable std::mutex mutex_;  // guards all below
  unsigned generation_ = 0;   // a forked child starts with no place taken and none waiting
  std::size_t taken_ = 0;
  std::size_t waiting_ = 0;
  Ticket* head_ = nullptr;
  Ticket* tail_ = nullptr;
};

// The process's share, sized from the open-files limit at first use.
Places& places();

}  // namespace kivo::http::detail
