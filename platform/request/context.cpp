/*
 * Swaps the cancel flag of the current request context and restores it on destruction, so nested
 * scopes must end in reverse order.
 */
#include "platform/request/context.h"

#include <utility>

namespace kivo::request {

CancelScope::CancelScope(const fiber::CancelFlag* flag) : context_(current()) {
  if (context_ == nullptr) {
    context_ = &mine_;
    fiber::local_slot(SLOT) = &mine_;
    own_ = true;
  }
  previous_ = context_->cancel;
  context_->cancel = flag;
  if (flag == nullptr) previous_deadline_ = std::exchange(context_->deadline, std::nullopt);
}

CancelScope::~CancelScope() {
  context_->cancel = previous_;
  if (previous_deadline_) context_->deadline = previous_deadline_;
  // The slot was null before, since own_ is set in that case alone.
  if (own_) fiber::local_slot(SLOT) = nullptr;
}

}  // namespace kivo::request
