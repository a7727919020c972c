#pragma once
// What the work done for one request carries through its fiber, the threads for blocking calls
// it uses and the calls it makes: who the caller is, what cancels the work, by when it must end.
#include <memory>
#include <optional>

#include "platform/fiber/fiber.h"

namespace kivo_core {
class Caller;
}

namespace kivo::fiber {

class CancelFlag;

struct RequestContext {
  const CancelFlag* cancel = nullptr;  // cancelled when the caller goes away
  // When the work must have ended; outbound calls made for it time out by then at the latest.
  std::optional<Clock::time_point> deadline;
  // Whom the request's checks identified (the host's services make it at their first check).
  std::shared_ptr<kivo_core::Caller> caller;
};

// The context of the request the calling fiber (or thread) works for; null outside a request.
inline RequestContext* current_request() noexcept {
  return static_cast<RequestContext*>(local_slot(REQUEST_SLOT));
}

// Makes `context` the calling fiber's (or thread's) while the scope lives.
class RequestScope {
 public:
  explicit RequestScope(RequestContext* context) noexcept : previous_(current_request()) {
    local_slot(REQUEST_SLOT) = context;
  }
  ~RequestScope() { local_slot(REQUEST_SLOT) = previous_; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestContext* previous_;
};

}  // namespace kivo::fiber
