#include "platform/request/context.h"

namespace kivo::request {

CancelScope::CancelScope(const fiber::CancelFlag* flag) : context_(current()) {
  if (context_ == nullptr) {
    context_ = &mine_;
    fiber::local_slot(SLOT) = &mine_;
    own_ = true;
  }
  previous_ = context_->cancel;
  context_->cancel = flag;
}

CancelScope::~CancelScope() {
  context_->cancel = previous_;
  if (own_) fiber::local_slot(SLOT) = nullptr;
}

}  // namespace kivo::request
