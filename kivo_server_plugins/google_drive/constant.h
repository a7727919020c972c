#pragma once
// Where a summary dispatch parks the caller's Google credentials for its task.
namespace kivo::google_drive {

// "{}" stands for the Google account's e-mail address.
inline constexpr const char* GOOGLE_AUTH_CACHE_KEY_FORMAT = "google_drive::auth:{}";
inline constexpr long long GOOGLE_AUTH_CACHE_TTL = 1800;  // seconds

}  // namespace kivo::google_drive
