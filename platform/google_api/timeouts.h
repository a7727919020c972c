#pragma once
// Time-outs of the calls to Google; every call names both.
#include <chrono>

namespace kivo::google_api {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};  // whole exchange, connect included
};

inline constexpr Timeouts API_TIMEOUTS{};  // JSON calls
inline constexpr Timeouts TOKEN_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(30)};
inline constexpr Timeouts DOWNLOAD_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(120)};
inline constexpr Timeouts UPLOAD_TIMEOUTS{std::chrono::seconds(10),
                                          std::chrono::seconds(120)};  // per request or chunk

}  // namespace kivo::google_api
