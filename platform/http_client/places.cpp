/*
 * Hands out a limited number of places to calls on fibers, in order of arrival except for grant().
 * A call that finds none free links its ticket into a list and sleeps until it is granted a place,
 * cancelled or out of time. Whoever frees a place or reports more room does the counting and marks
 * the ticket, so a woken call only reads its ticket.
 */
#include "platform/http_client/places.h"

#include <algorithm>
#include <atomic>

#include "platform/descriptors/budget.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {

// Called with the mutex held. The old list is forgotten without touching its tickets, which belong
// to calls waiting in the parent.
void Places::check_fork() noexcept {
  const unsigned generation = kivo::fiber::fork_generation();
  if (generation == generation_) return;
  generation_ = generation;
  if (room_ != nullptr) room_->store(0, std::memory_order_relaxed);
  taken_ = 0;
  refusing_ = false;
  head_ = tail_ = nullptr;
  queued_.store(0, std::memory_order_relaxed);
}

void Places::leave(Ticket& t) noexcept {
  (t.prev != nullptr ? t.prev->next : head_) = t.next;
  (t.next != nullptr ? t.next->prev : tail_) = t.prev;
  t.next = t.prev = nullptr;
  t.queued = false;
  queued_.fetch_sub(1, std::memory_order_relaxed);
}

// With 8 of 10 places taken and three calls waiting, the first two are granted and the third stays
// queued. When the room has shrunk below what is taken, nobody is admitted.
void Places::admit() noexcept {
  for (const std::size_t total = this->total(); head_ != nullptr && taken_ < total; ++taken_) {
    Ticket& t = *head_;
    leave(t);
    t.granted = true;
    if (t.waiter != nullptr) t.waiter->wake();
  }
}

void Places::note_refusals(bool refusing) {
  std::size_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    // The flag changes under the mutex, so of several calls refused together just one goes on to
    // log.
    if (refusing_ == refusing) return;
    refusing_ = refusing;
    limit = total();
  }
  static const auto logger = kivo::log::named("kivo.http");
  if (refusing)
    logger->warn(
        "Outside calls are at this server's limit of {} connections: calls that find no place "
        "within their time-out are answered 503 (logged once, until places are free again)",
        limit);
  else
    logger->info("Outside calls find free places again");
}

bool Places::take(Ticket& t, std::chrono::steady_clock::time_point deadline,
                  const kivo::fiber::CancelFlag* cancel) {
  {
    std::unique_lock lock(mutex_);
    check_fork();
    // A free place is not enough while others wait: a newcomer queues behind them.
    if (head_ == nullptr && taken_ < total()) {
      ++taken_;
      const bool ends_refusals = refusing_;
      lock.unlock();
      if (ends_refusals) note_refusals(false);
      return true;
    }
    t.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &t;
    tail_ = &t;
    t.queued = true;
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  // The caller going away ends the wait at once; it is seen under the mutex below.
  const kivo::fiber::CancelCallback on_cancel(cancel, [this, &t] {
    std::lock_guard lock(mutex_);
    if (t.waiter != nullptr) t.waiter->wake();
  });
  for (;;) {
    kivo::fiber::Waiter w;
    {
      std::unique_lock lock(mutex_);
      // Looked at before the cancel and the deadline: a place granted at the last moment is
      // already counted and would be lost if the call returned false.
      if (t.granted) return true;
      const bool cancelled = cancel != nullptr && cancel->cancelled();
      if (cancelled || std::chrono::steady_clock::now() >= deadline) {
        leave(t);
        lock.unlock();
        if (!cancelled) note_refusals(true);
        return false;
      }
      t.waiter = &w;
    }
    w.wait(deadline);
    // give() and the cancel wake under the mutex: once it is held here, the waiter is no
    // longer touched.
    std::lock_guard lock(mutex_);
    t.waiter = nullptr;
  }
}

void Places::room_grew() {
  std::lock_guard lock(mutex_);
  admit();
}

bool Places::grant(Ticket& t) {
  std::lock_guard lock(mutex_);
  if (!t.queued) return false;
  leave(t);
  // taken_ stays as it is: the granter's place changes hands.
  t.granted = true;
  t.own = true;
  if (t.waiter != nullptr) t.waiter->wake();
  return true;
}

bool Places::try_take() {
  std::lock_guard lock(mutex_);
  check_fork();
  if (head_ != nullptr || taken_ >= total()) return false;
  ++taken_;
  return true;
}

void Places::give() {
  std::lock_guard lock(mutex_);
  check_fork();
  // A forked child may give back a place taken before the fork, when its count is already 0; the
  // unsigned count must not wrap.
  if (taken_ > 0) --taken_;
  admit();
}

std::size_t Places::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t Places::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Ticket* t = head_; t != nullptr; t = t->next) ++n;
  return n;
}

Places& places() {
  static Places* instance = [] {
    auto* share = new Places(descriptors::outbound_share(), &descriptors::outbound_room());
    // Waiters take what the room's growth frees; a share not made yet is sized when it is.
    descriptors::on_outbound_room_growth([] { places().room_grew(); });
    return share;
  }();
  return *instance;
}

}  // namespace kivo::http::detail
