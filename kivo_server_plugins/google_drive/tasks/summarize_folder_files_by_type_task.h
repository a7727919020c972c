#pragma once
// The folder summary task: counts the files of a folder tree by category, caches one summary
// per counted folder and posts the folder result to the callback URLs.
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/google_drive/tasks/common.h"
#include "platform/taskq/task.h"

namespace kivo_core {
class CacheService;
}
namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_drive::tasks {

// The registered task; arguments (folder id, e-mail, callback URLs or null).
kivo::taskq::Task summarize_folder_files_by_type_task();
// Declares the task in the global registry (a second call replaces the first).
kivo::taskq::Task register_summarize_folder_files_by_type_task();

// A folder's count: the summary, and the logged error line when the count failed.
struct FolderCount {
  boost::json::object summary;
  std::optional<std::string> error;
};

// Counts `folder_id` and every folder below it, depth first, taking sub-folder summaries from
// the cache where they are; writes each finished folder's summary for an hour when its whole
// sub-tree was counted. A folder that is already on the current path (a parent cycle) adds
// nothing. The summary of a folder that lies on a cycle holds the folders that hold it: it is
// cached for that folder's own answers, marked, and never reused inside another count, so a
// folder's count does not depend on what was counted before. A failed sub-folder adds nothing to
// its parent; a failed requested folder gives the empty summary and its error.
FolderCount _process_folder_summary(const std::string& email, const std::string& folder_id,
                                    kivo_core::CacheService& cache_service,
                                    services::GoogleDriveFileService& file_service,
                                    const Checkpoint& checkpoint = {});

// {"folder_id", "summary"} (and "error" when given), after it was posted to every callback URL.
boost::json::object return_folder_summary(const boost::json::object& summary,
                                          const std::string& folder_id,
                                          const boost::json::value& callback_urls,
                                          const std::optional<std::string>& error = std::nullopt);

// The task body.
boost::json::object run_summarize_folder_files_by_type(const kivo::taskq::TaskContext& context,
                                                       const std::string& folder_id,
                                                       const std::string& email,
                                                       const boost::json::value& callback_urls);

}  // namespace kivo::google_drive::tasks
