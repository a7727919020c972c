#pragma once
// The drive-wide summary task: counts every file of the user's Drive listing by category, all
// of them, those in the user's My Drive tree and those shared with the user.
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/tasks/common.h"
#include "platform/taskq/task.h"

namespace kivo_core {
class CacheService;
}
namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_drive::tasks {

// The registered task; argument (e-mail).
kivo::taskq::Task summarize_all_files_by_type_task();
kivo::taskq::Task register_summarize_all_files_by_type_task();

// {"total_all_files", "total_shared_with_me_files", "total_my_drive_files"}, each empty.
boost::json::object empty_all_files_summary();

// The count, cached for an hour when it finishes; on a failure the empty summary with "error"
// (the logged line), and nothing cached.
boost::json::object _process_all_files_summary(const std::string& email,
                                               kivo_core::CacheService& cache_service,
                                               services::GoogleDriveFileService& file_service,
                                               const Checkpoint& checkpoint = {});

// The My Drive root and every non-trashed folder below it; each folder is listed once, so a
// parent cycle ends.
std::unordered_set<std::string> _get_user_drive_folder_ids(
    services::GoogleDriveFileService& file_service, const Checkpoint& checkpoint = {});
std::optional<std::string> _get_root_folder_id(services::GoogleDriveFileService& file_service);

boost::json::object run_summarize_all_files_by_type(const kivo::taskq::TaskContext& context,
                                                    const std::string& email);

}  // namespace kivo::google_drive::tasks
