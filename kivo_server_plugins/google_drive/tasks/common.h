#pragma once
// What both summary tasks share: names and limits of their declarations, the parked
// credentials, and ids written into Drive queries.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::taskq {
class TaskContext;
}
namespace kivo::google::auth {
class GoogleCredentials;
}

namespace kivo::google_drive::tasks {

inline constexpr const char* SUMMARIZE_ALL_FILES_TASK_NAME =
    "google_drive.summarize_all_files_by_type_task";
inline constexpr const char* SUMMARIZE_FOLDER_FILES_TASK_NAME =
    "google_drive.summarize_folder_files_by_type_task";

// The queue's defaults (10 s / 20 s) would end the count of a real drive.
inline constexpr double SUMMARY_SOFT_TIME_LIMIT = 300;  // seconds
inline constexpr double SUMMARY_TIME_LIMIT = 330;       // seconds

// Called between Drive pages; throws once the run has to end.
using Checkpoint = std::function<void()>;

// The credentials a dispatch parked for `email`, decrypted and rebuilt with the task's
// configuration. std::runtime_error when none are parked; the decryption's error when they do
// not decrypt; from_json's when they do not parse.
std::shared_ptr<kivo::google::auth::GoogleCredentials> load_parked_credentials(
    const kivo::taskq::TaskContext& context, std::string_view email);

// `id` as a Drive query string: between single quotes, `\` and `'` backslash-escaped.
std::string drive_query_string(std::string_view id);

}  // namespace kivo::google_drive::tasks
