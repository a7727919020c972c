#include "platform/http_client/places.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/outbound_share.h"
#include "platform/log/logger.h"

namespace kivo::http {
namespace {

constexpr std::size_t MIN_SHARE = 8;
constexpr std::size_t MAX_SHARE = 32768;

std::atomic<std::ptrdiff_t> connections_open{0};
std::atomic<std::size_t> room{0};  // left by the web server
std::atomic<detail::Places*> made{nullptr};  // the share, once places() has made it

}  // namespace

std::size_t outbound_connections_open() noexcept {
  const std::ptrdiff_t n = connections_open.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t outbound_connection_share() { return detail::open_files_part(3); }

void set_outbound_room(std::size_t descriptors) noexcept {
  const std::size_t now = std::min(descriptors, MAX_SHARE);
  // Waiters, if any, take what grew; a share not made yet is sized by the limit when it is.
  if (room.exchange(now, std::memory_order_relaxed) < now)
    if (detail::Places* share = made.load()) share->room_grew();
}

namespace detail {

void count_connections(std::ptrdiff_t change) noexcept {
  connections_open.fetch_add(change, std::memory_order_relaxed);
}

std::size_t open_files_part(std::size_t parts) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_SHARE;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / parts, MIN_SHARE,
                                 MAX_SHARE);
}

void Places::check_fork() noexcept {
  const unsigned generation = kivo::fiber::fork_generation();
  if (generation == generation_) return;
  generation_ = generation;
  if (room_ != nullptr) room_->store(0, std::memory_order_relaxed);
  taken_ = 0;
  refusing_ = false;
  head_ = tail_ = nullptr;
}

void Places::leave(Ticket& t) noexcept {
  (t.prev != nullptr ? t.prev->next : head_) = t.next;
  (t.next != nullptr ? t.next->prev : tail_) = t.prev;
  t.next = t.prev = nullptr;
  t.queued = false;
}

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
  static Places* instance = made = new Places(outbound_connection_share(), &room);
  return *instance;
}

}  // namespace detail
}  // namespace kivo::http
