#pragma once
// Time-out of each phase (connect, every read) of the content transfer behind the Markdown
// route, in seconds.
namespace kivo::google_drive::constants {

inline constexpr double GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS = 120.0;

}  // namespace kivo::google_drive::constants
