/*
 * Turns the body of a failed Google answer into an exception with a readable message and a status
 * for the host. The public constructors run parse_body() once and hand its result to the protected
 * constructor, which moves the pieces into the base class and the members. API and OAuth answers
 * share this path and differ in the message prefix.
 */
#include "platform/google_api/error.h"

#include <boost/json/parse.hpp>

namespace kivo::google_api {

struct GoogleApiError::Parsed {
  boost::json::value body;
  std::string reason;
  std::string message;
  std::string text;  // the exception's message
};

namespace {

constexpr std::size_t MAX_TEXT_BODY = 200;  // of a non-JSON body kept in the message

std::string string_member(const boost::json::object& object, std::string_view key) {
  if (const auto* v = object.if_contains(key); v != nullptr && v->is_string()) {
    return std::string(v->as_string());
  }
  return {};
}

// The error shape is recognised from the body, not from `oauth`. A 404 with reason "notFound" and
// message "No file" gives "Google API error 404 notFound: No file".
GoogleApiError::Parsed parse_body(long status, std::string_view text, bool oauth) {
  GoogleApiError::Parsed p;
  boost::system::error_code ec;
  p.body = boost::json::parse(text, ec);
  // Malformed JSON must not throw here, or the HTTP status would be lost; a null body marks it
  // instead.
  if (ec) p.body = nullptr;
  if (const auto* root = p.body.if_object()) {
    const auto* error = root->if_contains("error");
    if (error != nullptr && error->is_object()) {
      // APIs: {"error": {"code", "message", "status", "errors": [{"reason", ...}]}}
      const auto& e = error->as_object();
      p.message = string_member(e, "message");
      if (const auto* errors = e.if_contains("errors"); errors != nullptr && errors->is_array()) {
        for (const auto& item : errors->as_array()) {
          // Items without a reason leave it empty, so the search goes on to the first one that has
          // it.
          if (item.is_object()) p.reason = string_member(item.as_object(), "reason");
          if (!p.reason.empty()) break;
        }
      }
      if (p.reason.empty()) p.reason = string_member(e, "status");
    } else if (error != nullptr && error->is_string()) {
      // OAuth endpoints: {"error": "invalid_grant", "error_description": "..."}
      p.reason = std::string(error->as_string());
      p.message = string_member(*root, "error_description");
    }
  }
  const std::string prefix = oauth ? "Google OAuth error " : "Google API error ";
  p.text = prefix + std::to_string(status);
  if (!p.reason.empty()) p.text += " " + p.reason;
  if (!p.message.empty()) {
    p.text += ": " + p.message;
  } else if (p.body.is_null() && !text.empty()) {
    p.text += ": " + std::string(text.substr(0, MAX_TEXT_BODY));
  }
  return p;
}

// 404 stays 404, while 401, 302 and 503 all become 502; status() still reports Google's own
// number.
int host_status_for(long google_status) noexcept {
  if (google_status >= 400 && google_status < 500 && google_status != 401) {
    return static_cast<int>(google_status);
  }
  return 502;
}

}  // namespace

GoogleApiError::GoogleApiError(long status, std::string_view body)
    : GoogleApiError(status, parse_body(status, body, false)) {}

GoogleApiError::GoogleApiError(long status, Parsed parsed)
    : kivo_core::KivoException(std::move(parsed.text), host_status_for(status)),
      status_(status),
      reason_(std::move(parsed.reason)),
      google_message_(std::move(parsed.message)),
      body_(std::move(parsed.body)) {}

OAuthError::OAuthError(long status, std::string_view body)
    : GoogleApiError(status, parse_body(status, body, true)) {}

}  // namespace kivo::google_api
