#pragma once
// Internal to the HTTP client: the places of the outbound share, taken by calls in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace kivo::fiber {
class CancelFlag;
class Waiter;
}  // namespace kivo::fiber

namespace kivo::http::detail {

// A call's place in the share: waited for in turn with the other calls of the process, on
// whatever thread they run. There are `least` places, or `*room` if more: a count others keep,
// which may grow or shrink meanwhile (places taken beyond it are not handed on).
class Places {
 public:
  explicit Places(std::size_t least, std::atomic<std::size_t>* room = nullptr)
      : least_(least), room_(room) {}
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
  // first or `cancel` (may be null) was cancelled meanwhile. The first call turned away at its
  // deadline logs a warning; the next refusals log nothing until a call finds a place free at
  // once again (logged too).
  bool take(Ticket& t, std::chrono::steady_clock::time_point deadline,
            const kivo::fiber::CancelFlag* cancel);
  // Gives a place its caller holds to the waiting `t`, out of turn; false when `t` no longer
  // waits.
  bool grant(Ticket& t);
  // A free place if nobody waits for one, without waiting.
  bool try_take();
  // Frees a place; the longest waiters take what is free.
  void give();
  // The room others keep grew: the longest waiters take what is free.
  void room_grew();

  std::size_t total() const noexcept {
    return room_ == nullptr ? least_ : std::max(least_, room_->load(std::memory_order_relaxed));
  }
  std::size_t taken() const;
  std::size_t waiting() const;
  // Whether calls wait for a place, without the mutex: a place held idle is better given back.
  bool anyone_waits() const noexcept { return queued_.load(std::memory_order_relaxed) != 0; }

 private:
  void leave(Ticket& t) noexcept;
  void admit() noexcept;  // waiters take the free places, in turn
  void check_fork() noexcept;
  void note_refusals(bool refusing);  // outside the mutex

  const std::size_t least_;
  std::atomic<std::size_t>* const room_;  // a forked child's starts at 0
  mutable std::mutex mutex_;              // guards all below
  unsigned generation_ = 0;  // a forked child starts with no place taken and none waiting
  std::size_t taken_ = 0;
  bool refusing_ = false;  // calls were turned away since places were last free at once
  Ticket* head_ = nullptr;
  Ticket* tail_ = nullptr;
  std::atomic<std::size_t> queued_{0};  // tickets linked from head_
};

// The process's share: at least a third of the open-files limit at first use, or the room the
// web server leaves.
Places& places();

}  // namespace kivo::http::detail
