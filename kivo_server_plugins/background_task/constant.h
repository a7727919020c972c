#pragma once
// Defaults for background tasks.
#include <string_view>

namespace kivo::background_task {

inline constexpr int SOFT_TIME_LIMIT = 10;  // seconds
inline constexpr int TIME_LIMIT = 20;       // seconds
inline constexpr int MAX_RETRIES = 3;
inline constexpr int DEFAULT_RETRY_DELAY = 5;  // seconds
inline constexpr bool ACKS_LATE = true;
inline constexpr std::string_view QUEUE = "default";

}  // namespace kivo::background_task
