#pragma once
// Errors of Google's answers. The host answers them like any KivoException: a 4xx status of
// Google (but 401) passes through, anything else becomes 502; the detail is Google's message.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/kivo_core/exceptions.h"

namespace kivo::google_api {

class GoogleApiError : public kivo_core::KivoException {
 public:
  // `body` is the answer's text; it is parsed, never logged.
  GoogleApiError(long status, std::string_view body);

  long status() const noexcept { return status_; }  // Google's HTTP status
  // e.g. "notFound", "invalid_grant"
  const std::string& reason() const noexcept { return reason_; }
  const std::string& google_message() const noexcept { return google_message_; }
  // The parsed answer ({"error": {...}} for APIs, {"error": "...", ...} for OAuth); null when
  // the body was not JSON.
  const boost::json::value& body() const noexcept { return body_; }

  struct Parsed;  // the body read apart, for the constructors

 protected:
  GoogleApiError(long status, Parsed parsed);

 private:
  long status_;
  std::string reason_;
  std::string google_message_;
  boost::json::value body_;
};

// A refusal of the token endpoint (code exchange, refresh, JWT grant); `reason()` is the OAuth
// error code.
class OAuthError : public GoogleApiError {
 public:
  OAuthError(long status, std::string_view body);
};

}  // namespace kivo::google_api
