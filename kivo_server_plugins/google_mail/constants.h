#pragma once
// Cache keys and lifetime of the label statistics.
#include <string_view>

namespace kivo::google_mail {

inline constexpr std::string_view GMAIL_LABEL_STATS_CACHE_KEY = "mail::label_stats::result::{}";
inline constexpr std::string_view GMAIL_LABEL_STATS_AUTH_KEY_FORMAT = "mail::label_stats::auth::{}";
inline constexpr int GMAIL_LABEL_STATS_CACHE_TTL = 900;  // seconds, both entries
// How long a caller that asked to wait waits for a queued computation.
inline constexpr int GMAIL_LABEL_STATS_WAIT_LIMIT = 120;  // seconds
// Hard limit of one computation in a worker (one Gmail call per label).
inline constexpr double GMAIL_LABEL_STATS_TIME_LIMIT = 600;  // seconds

}  // namespace kivo::google_mail
