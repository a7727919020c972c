#pragma once
// The Twitter plugin's own error: a failed Twitter API call or an unusable request or answer.
#include <string>

#include "platform/kivo_core/exceptions.h"

namespace kivo::twitter {

// "Invalid Twitter API response: " + validation_message, status 400.
class TwitterException : public kivo_core::KivoException {
 public:
  explicit TwitterException(const std::string& validation_message);
};

}  // namespace kivo::twitter
