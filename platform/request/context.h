#pragma once
// What the work done for one request carries through its fiber, the threads for blocking calls
// it uses and the calls it makes: who the caller is, what cancels the work, by when it must end.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"

namespace kivo_core {
class Caller;
}

namespace kivo::request {

struct Context {
  const fiber::CancelFlag* cancel = nullptr;  // cancelled when the caller goes away
  // When the work must have ended (the server's request time-out, when one is set); outbound
  // HTTP calls made for it time out by then at the latest.
  std::optional<fiber::Clock::time_point> deadline;
  // Who the caller is, with what the request's checks found (kivo_core::Caller::of makes it at
  // the first check).
  std::shared_ptr<kivo_core::Caller> caller;
  std::string id;         // as answered in X-Request-Id, and carried by its log lines
  std::string client_id;  // the client the caller's key belongs to, once known
};

// The fiber local slot that holds the current context.
inline constexpr std::size_t SLOT = 0;

// The context of the request the calling fiber (or thread) works for; null outside a request.
inline Context* current() noexcept { return static_cast<Context*>(fiber::local_slot(SLOT)); }

// Makes `context` the calling fiber's (or thread's) while the scope lives.
class Scope {
 public:
  explicit Scope(Context* context) noexcept : previous_(current()) {
    fiber::local_slot(SLOT) = context;
  }
  ~Scope() { fiber::local_slot(SLOT) = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Context* previous_;
};

// The cancel of the request the calling fiber (or thread) works for; null outside a request.
inline const fiber::CancelFlag* current_cancel_flag() noexcept {
  const Context* context = current();
  return context != nullptr ? context->cancel : nullptr;
}

// Whether the caller of the current request went away.
inline bool cancelled() noexcept {
  const fiber::CancelFlag* flag = current_cancel_flag();
  return flag != nullptr && flag->cancelled();
}

// Makes `flag` the cancel of the calling fiber's (or thread's) request while the scope lives;
// the rest of the request's context stays. Without a flag, the work within is the caller's no
// more (shared, background, or cleaning up after it): neither its leaving nor its deadline ends
// that work. Outside a request, it makes a context of its own.
class CancelScope {
 public:
  explicit CancelScope(const fiber::CancelFlag* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Context* context_;
  Context mine_;
  const fiber::CancelFlag* previous_ = nullptr;
  std::optional<fiber::Clock::time_point> previous_deadline_;
  bool own_ = false;  // made mine_ the current context
};

}  // namespace kivo::request
