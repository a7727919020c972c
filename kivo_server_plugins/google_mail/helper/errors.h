#pragma once
// The value errors the Gmail operations answer failures with, the caught failure nested as
// their cause.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/kivo_core/path_segment.h"

namespace kivo::google_mail::helper {

inline constexpr const char* ERROR_PREFIX = "An error occurred: ";

// Runs `fn`; any failure becomes std::invalid_argument(prefix + its text) with the failure
// nested in it, except a refused path value, which stays a 422.
template <class F>
auto guarded(const std::string& prefix, F&& fn) -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (const kivo_core::PathSegmentException&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(prefix + e.what()));
  }
}

}  // namespace kivo::google_mail::helper
