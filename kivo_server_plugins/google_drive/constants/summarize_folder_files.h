#pragma once
// Settings of the folder file-type summary.
namespace kivo::google_drive::constants {

inline constexpr long long GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL = 3600;  // seconds
inline constexpr int GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY = 3;
inline constexpr double GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_DELAY_SECONDS = 2.0;

}  // namespace kivo::google_drive::constants
