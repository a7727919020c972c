#pragma once
// A wait of a given length that ends early when the caller it serves goes away: a back-off
// between attempts does not hold a fiber (or thread) for a caller who left.
#include <chrono>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"

namespace kivo::fiber {

// Sleeps `length`, or until `cancel` (may be null) is cancelled; false when it was, also when it
// already was on entry (then at once).
template <class Rep, class Period>
bool sleep_unless_cancelled(std::chrono::duration<Rep, Period> length, const CancelFlag* cancel) {
  Waiter woken;  // woken by the cancel alone
  const CancelCallback on_cancel(cancel, [&woken] { woken.wake(); });
  return !woken.wait(CondVar::deadline_after(length));
}

}  // namespace kivo::fiber
