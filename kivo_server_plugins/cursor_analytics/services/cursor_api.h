#pragma once
#include <chrono>
// Client of the Cursor API's team endpoints: one authenticated POST per operation.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/auth/basic.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::cursor_analytics {

// An error status of the Cursor API, answered to callers as 502 naming that status. The
// answer's body is kept for callers in code, never put in the message or logged.
class CursorApiStatusError : public kivo_core::KivoException {
 public:
  CursorApiStatusError(long status, std::string body);
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string body_;
};

class CursorApiService {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};  // seconds, for every call

  // `api_url` loses every trailing "/".
  CursorApiService(kivo::auth::BasicAuthAuthentication auth_scheme, std::string api_url);

  // POST "/teams/daily-usage-data" {"startDate", "endDate"} (epoch milliseconds, unchanged).
  boost::json::value get_daily_usage_data(std::int64_t start_date, std::int64_t end_date) const;
  // POST "/teams/spend" with only the arguments that are set.
  boost::json::value get_team_spend(const std::optional<std::string>& search_term = std::nullopt,
                                    const std::optional<std::string>& sort_by = std::nullopt,
                                    const std::optional<std::string>& sort_direction = std::nullopt,
                                    std::optional<std::int64_t> page = std::nullopt,
                                    std::optional<std::int64_t> page_size = std::nullopt) const;

  const kivo::auth::BasicAuthAuthentication auth_scheme;
  const std::string api_url;

  // The parsed JSON answer, unchanged. kivo::http::HttpError on transport failure or time-out,
  // CursorApiStatusError for a 4xx or 5xx answer, a KivoException (502) naming Cursor for a
  // body that is not JSON. The two operations also answer 502 for JSON that is no object or
  // whose list of entries is no list of objects.
  boost::json::value _make_request(const std::string& endpoint,
                                   const boost::json::object& payload) const;
};

}  // namespace kivo::cursor_analytics
