#pragma once
// The value errors the Gmail operations answer failures with, the caught failure nested as
// their cause.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::google_mail::helper {

inline constexpr const char* ERROR_PREFIX = "An error occurred: ";

// Google failing us (502, 504) or refusing a too long address (414): the caller hears that
// status, not a refusal of its request.
inline bool passes_status(int status) { return status == 414 || status >= 500; }

// Runs `fn`; any failure becomes std::invalid_argument(prefix + its text) with the failure
// nested in it, except a refused path value, which stays a 422, an unavailable cache or broker,
// answered as every route answers it, and a failure whose status passes_status(), which keeps
// that status under the same text.
template <class F>
auto guarded(const std::string& prefix, F&& fn) -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (const kivo_core::PathSegmentException&) {
    throw;
  } catch (const kivo_core::DependencyUnavailableException&) {
    throw;
  } catch (const kivo_core::KivoException& e) {
    if (passes_status(e.status_code()))
      std::throw_with_nested(kivo_core::KivoException(prefix + e.what(), e.status_code()));
    std::throw_with_nested(std::invalid_argument(prefix + e.what()));
  } catch (const kivo::http::HttpError& e) {
    const kivo::http::UpstreamFailure failure = kivo::http::upstream_failure(e, "Google");
    std::throw_with_nested(kivo_core::KivoException(prefix + failure.message, failure.status));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(prefix + e.what()));
  }
}

}  // namespace kivo::google_mail::helper
