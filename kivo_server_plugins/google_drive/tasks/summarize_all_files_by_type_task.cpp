/*
 * Counts the non-trashed files of a Drive listing by category and splits them between the My Drive
 * tree and the rest. A breadth-first walk first gathers the folder ids under the root, then one
 * paged listing places each file by its first parent. A finished summary is cached and returned,
 * while a failure in either stage returns empty counts with an error text. The checkpoint runs
 * before each page of both stages, so a run can end between requests.
 */
#include "kivo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <utility>
#include <vector>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_drive/constants/summarize_all_files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"

namespace kivo::google_drive::tasks {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> all_files_logger() {
  static const auto instance =
      kivo::log::named("kivo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task");
  return instance;
}

void increment(json::object& counts, std::string_view category) {
  if (auto* found = counts.if_contains(category))
    *found = found->to_number<std::int64_t>() + 1;
  else
    counts.emplace(category, 1);
}

// An absent and a null "files" both give nullptr, and callers then skip the page.
const json::array* files_of(const json::object& page) {
  const auto* files = page.if_contains("files");
  return files != nullptr && !files->is_null() ? &files->as_array() : nullptr;
}

// Goes one level down only: the folders directly inside the parent, from all result pages. The
// caller does the descent.
std::vector<std::string> _get_all_folders_children_ids(
    const std::string& parent_folder_id, services::GoogleDriveFileService& file_service,
    const Checkpoint& checkpoint) {
  auto pages = file_service.list_files_iterate(
      {{"q", drive_query_string(parent_folder_id) +
                 " in parents and mimeType = 'application/vnd.google-apps.folder' and "
                 "trashed = false"},
       {"spaces", "drive"},
       {"fields", "nextPageToken, kind, incompleteSearch, files(id)"}});
  std::vector<std::string> ids;
  while (true) {
    // Runs before each request, the first included, so an expired run asks Drive for nothing more.
    if (checkpoint) checkpoint();
    auto page = pages.next();
    if (!page) break;
    if (const auto* files = files_of(*page))
      for (const auto& file : *files) ids.emplace_back(file.at("id").as_string());
  }
  return ids;
}

}  // namespace

json::object empty_all_files_summary() {
  return {{"total_all_files", json::object()},
          {"total_shared_with_me_files", json::object()},
          {"total_my_drive_files", json::object()}};
}

// Finds the root's real id by listing items under the alias 'root' and reading the first parent of
// the first one. With no items, or no parent reported, the result is nullopt.
std::optional<std::string> _get_root_folder_id(services::GoogleDriveFileService& file_service) {
  const json::object answer = file_service.list_files(
      {{"q", "'root' in parents"}, {"spaces", "drive"}, {"fields", "files(parents)"}});
  const auto* files = files_of(answer);
  if (files == nullptr || files->empty()) return std::nullopt;
  const auto* parents = files->at(0).as_object().if_contains("parents");
  if (parents == nullptr || parents->is_null() || parents->as_array().empty()) return std::nullopt;
  return std::string(parents->as_array().at(0).as_string());
}

std::unordered_set<std::string> _get_user_drive_folder_ids(
    services::GoogleDriveFileService& file_service, const Checkpoint& checkpoint) {
  std::unordered_set<std::string> folders;
  const auto root = _get_root_folder_id(file_service);
  // Without a root the set stays empty, and the summary then counts each file as shared.
  if (!root || root->empty()) return folders;
  std::deque<std::string> queue{*root};
  folders.insert(*root);
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    // insert copies the id, so it is still whole when moved into the queue. If A holds B and B
    // holds A, A is already in the set when B is listed and is not queued again.
    for (auto& child : _get_all_folders_children_ids(id, file_service, checkpoint))
      if (folders.insert(child).second) queue.push_back(std::move(child));  // new ones only
  }
  return folders;
}

json::object _process_all_files_summary(const std::string& email,
                                        kivo_core::CacheService& cache_service,
                                        services::GoogleDriveFileService& file_service,
                                        const Checkpoint& checkpoint) {
  const std::string key = utils::get_summarize_all_files_cache_key(email);
  try {
    // Has to be complete before the files are read, since each is placed by a lookup in this set.
    const auto my_drive = _get_user_drive_folder_ids(file_service, checkpoint);
    auto pages = file_service.list_files_iterate(
        {{"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
         {"spaces", "drive"},
         {"pageSize", 100},
         {"fields", "nextPageToken, kind, incompleteSearch, files(mimeType, parents)"}});
    json::object all, shared, mine;
    while (true) {
      if (checkpoint) checkpoint();
      auto page = pages.next();
      if (!page) break;
      const auto* files = files_of(*page);
      if (files == nullptr) continue;
      for (const auto& entry : *files) {
        const auto& file = entry.as_object();
        const std::string_view category =
            utils::get_file_type_category(std::string_view(file.at("mimeType").as_string()));
        // Counted before the split, so in each category the total equals mine plus shared: three
        // PDFs with one in the tree give 3, 1 and 2.
        increment(all, category);
        const auto* parents = file.if_contains("parents");
        // Only the first parent is checked. A file without parents goes to the shared count.
        const bool in_my_drive = parents != nullptr && !parents->is_null() &&
                                 !parents->as_array().empty() &&
                                 my_drive.contains(std::string(parents->as_array()[0].as_string()));
        increment(in_my_drive ? mine : shared, category);
      }
    }
    json::object summary{{"total_all_files", std::move(all)},
                         {"total_shared_with_me_files", std::move(shared)},
                         {"total_my_drive_files", std::move(mine)}};
    // Reached only after the last page, so a partial count is not stored.
    cache_service.set(key, kivo::common::serialize_cache_data(summary),
                      constants::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_TTL);
    return summary;
  } catch (const std::exception& e) {
    const std::string line =
        "Error processing all files summary for email " + email + ": " + e.what();
    all_files_logger()->info(line);
    // Counts made so far are dropped; the failure is returned as data, not thrown.
    json::object summary = empty_all_files_summary();
    summary.emplace("error", line);
    return summary;
  }
}

json::object run_summarize_all_files_by_type(const kivo::taskq::TaskContext& context,
                                             const std::string& email) {
  auto& cache_service = context.cache_service();
  all_files_logger()->info("Start processing all files for email: {}", email);
  // Stands outside the try of _process_all_files_summary, so missing credentials leave the task as
  // an exception.
  const auto credentials = load_parked_credentials(context, email);
  services::GoogleDriveFileService file_service(*credentials);
  json::object summary = _process_all_files_summary(email, cache_service, file_service,
                                                    [&context] { context.check_soft_limit(); });
  all_files_logger()->info("Finish processing all files for email: {}", email);
  return summary;
}

kivo::taskq::Task register_summarize_all_files_by_type_task() {
  kivo::taskq::TaskOptions options;
  options.name = SUMMARIZE_ALL_FILES_TASK_NAME;
  options.max_retries = constants::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_TASK_MAX_RETRY;
  options.default_retry_delay =
      constants::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_RETRY_DELAY_SECONDS;
  options.soft_time_limit = SUMMARY_SOFT_TIME_LIMIT;
  options.time_limit = SUMMARY_TIME_LIMIT;
  return kivo::taskq::register_task(
      options, [](kivo::taskq::TaskContext& context, const json::array& args, const json::object&) {
        // A missing or non-string e-mail throws here, before any work starts.
        return json::value(
            run_summarize_all_files_by_type(context, std::string(args.at(0).as_string())));
      });
}

kivo::taskq::Task summarize_all_files_by_type_task() {
  return kivo::taskq::Task(SUMMARIZE_ALL_FILES_TASK_NAME);
}

}  // namespace kivo::google_drive::tasks
