/*
 * Counts the files of a folder tree by category, depth first, with one stack frame per open folder
 * whose total is added to its parent when its listing ends. Finished totals are cached, so a later
 * walk can add a sub-folder without listing it. Folders that contain each other need care: a count
 * that left out an ancestor is not cached, and one whose cycle leads back to itself is cached with
 * a mark that bars its reuse as a sub-folder. The task entry loads credentials, runs the count and
 * passes summary and error to the callback wrapper.
 */
#include "kivo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/mimetypes.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_drive/constants/summarize_folder_files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"

namespace kivo::google_drive::tasks {

namespace json = boost::json;
namespace callback = kivo::common::callback;

namespace {

std::shared_ptr<spdlog::logger> folder_logger() {
  static const auto instance = kivo::log::named(
      "kivo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task");
  return instance;
}

void add_count(json::object& summary, std::string_view category, std::int64_t count) {
  if (auto* found = summary.if_contains(category))
    *found = found->to_number<std::int64_t>() + count;
  else
    summary.emplace(category, count);
}

void add_summary(json::object& into, const json::object& summary) {
  for (const auto& [category, count] : summary)
    add_count(into, category, count.to_number<std::int64_t>());
}

// Outlives the summary it marks by this much.
constexpr long long CYCLE_MARK_TTL =
    constants::GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL + 60;

json::object children_params(const std::string& folder_id) {
  return {{"q", "trashed = false and " + drive_query_string(folder_id) + " in parents"},
          {"spaces", "drive"},
          {"pageSize", 100},
          {"fields", "nextPageToken, kind, incompleteSearch, files(id, mimeType)"}};
}

// One folder being counted: its listing, where it stands in it, and its summary so far.
struct Frame {
  std::string folder_id;
  services::PageIterator pages;
  json::array files;
  // Index of the next child in files. Both start out empty, so the first next_child call fetches a
  // page.
  std::size_t next = 0;
  json::object summary;
  // The shallowest stack depth whose folder this sub-tree left out, a cycle back to it; the
  // count is whole, and may be cached, when that is not above this frame.
  std::size_t left_out_at = std::numeric_limits<std::size_t>::max();
};

// Returns nullptr once the listing is used up. The pointer leads into frame.files, so it lasts
// only until the next page replaces them or the frame is popped.
const json::object* next_child(Frame& frame, const Checkpoint& checkpoint) {
  // A loop, since a page can hold no files and still have another after it.
  while (frame.next >= frame.files.size()) {
    if (checkpoint) checkpoint();
    auto page = frame.pages.next();
    if (!page) return nullptr;
    frame.next = 0;
    frame.files.clear();
    if (auto* files = page->if_contains("files"); files != nullptr && !files->is_null())
      frame.files = std::move(files->as_array());
  }
  return &frame.files[frame.next++].as_object();
}

std::string error_line(const std::string& folder_id, const std::string& email,
                       const std::string& what) {
  return "Error processing folder summary on folder ID " + folder_id + " and email " + email +
         ": " + what;
}

}  // namespace

FolderCount _process_folder_summary(const std::string& email, const std::string& folder_id,
                                    kivo_core::CacheService& cache_service,
                                    services::GoogleDriveFileService& file_service,
                                    const Checkpoint& checkpoint) {
  // An explicit stack: a deep tree cannot overflow the thread's stack.
  std::vector<Frame> stack;
  std::unordered_map<std::string, std::size_t> on_path;  // folder id to its stack depth
  // The stack and on_path change only through push and pop, which keeps each open folder's entry
  // equal to its index in the stack.
  const auto push = [&](const std::string& id) {
    stack.push_back(Frame{id, file_service.list_files_iterate(children_params(id)), {}, 0, {}});
    on_path.emplace(id, stack.size() - 1);
  };
  const auto pop = [&]() {
    on_path.erase(stack.back().folder_id);
    Frame done = std::move(stack.back());
    stack.pop_back();
    // The parent's sub-tree contains this one, so it lacks the same ancestor.
    if (!stack.empty())
      stack.back().left_out_at = std::min(stack.back().left_out_at, done.left_out_at);
    return done;
  };
  FolderCount result;
  // The starting folder is not looked up in the cache, so it is counted anew. No request goes out
  // yet; the first comes inside the try.
  push(folder_id);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    try {
      const json::object* file = next_child(frame, checkpoint);
      if (file == nullptr) {
        const std::size_t depth = stack.size() - 1;
        // Say A holds 2 files and B, and B holds 3 files and A. From A, B at depth 1 skips A, so
        // its left_out_at is 0, below 1, and its count of 3 is not cached. A ends at depth 0 with
        // 5 files and left_out_at 0, so it is cached with the mark.
        if (frame.left_out_at >= depth) {
          // A cycle back to this folder: its count holds the folders that hold it. The mark
          // goes first and outlives the summary, so the summary is never seen without it.
          if (frame.left_out_at == depth)
            cache_service.set(utils::get_summarize_files_cycle_key(email, frame.folder_id), "1",
                              CYCLE_MARK_TTL);
          cache_service.set(utils::get_summarize_files_cache_key(email, frame.folder_id),
                            kivo::common::serialize_cache_data(frame.summary),
                            constants::GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL);
        }
        // Caching has to come first: pop moves the frame out and leaves the reference dangling.
        Frame done = pop();
        if (stack.empty())
          result.summary = std::move(done.summary);
        else
          add_summary(stack.back().summary, done.summary);
        continue;
      }
      const std::string mime_type(file->at("mimeType").as_string());
      if (mime_type != kivo::common::MimeTypes::GOOGLE_FOLDER.value) {
        add_count(frame.summary, utils::get_file_type_category(mime_type), 1);
        continue;
      }
      const std::string sub_id(file->at("id").as_string());
      // Only folders on the current path are skipped; one reached through two separate parents is
      // counted under both.
      if (const auto ancestor = on_path.find(sub_id); ancestor != on_path.end()) {
        // A parent cycle: counted where it began.
        frame.left_out_at = std::min(frame.left_out_at, ancestor->second);
        continue;
      }
      const auto cached = utils::cached_folder_summary(
          cache_service, utils::get_summarize_files_cache_key(email, sub_id));
      // A marked summary is walked again, not added. With A and B as above, a run from B would
      // otherwise add A's 5, which already holds B's own 3, and reach 8 where 5 is right.
      if (cached && !cache_service.get(utils::get_summarize_files_cycle_key(email, sub_id))) {
        add_summary(frame.summary, *cached);
        continue;
      }
      // push can reallocate the stack, so `frame` must not be used after this.
      push(sub_id);
    } catch (const kivo::taskq::SoftTimeLimitExceeded& e) {
      // Out of time: no folder of this run is finished, so none is cached.
      const std::string line = error_line(folder_id, email, e.what());
      folder_logger()->info(line);
      // Ends the whole walk, where the handler below drops one folder and goes on. Summaries
      // already cached for finished sub-folders stay.
      return FolderCount{{}, line};
    } catch (const std::exception& e) {
      // The innermost open folder is given up together with its partial count, and the walk
      // continues in its parent.
      const Frame failed = pop();
      const std::string line = error_line(failed.folder_id, email, e.what());
      folder_logger()->info(line);
      // Only a failure of the starting folder reaches the caller; for a sub-folder the log line is
      // the only trace.
      if (stack.empty()) result.error = line;
    }
  }
  return result;
}

json::object return_folder_summary(const json::object& summary, const std::string& folder_id,
                                   const json::value& callback_urls,
                                   const std::optional<std::string>& error) {
  using Operation = std::function<callback::CallbackResult(const json::object&, const std::string&,
                                                           const json::value&,
                                                           const std::optional<std::string>&)>;
  // Wrapped once and reused, so the lambda captures nothing and takes each call's values as
  // parameters.
  static const auto wrapped = callback::with_callbacks(
      Operation([](const json::object& summary, const std::string& folder_id,
                   const json::value& urls, const std::optional<std::string>& error) {
        // Null and an empty array both mean no callbacks and are passed on as []; other values go
        // through unchanged.
        const bool any = !urls.is_null() && !(urls.is_array() && urls.get_array().empty());
        if (any) folder_logger()->info("Sending folder summary for folder ID: {}", folder_id);
        json::object result{{"folder_id", folder_id}, {"summary", summary}};
        if (error) result.emplace("error", *error);
        return callback::CallbackResult{std::move(result), any ? urls : json::value(json::array())};
      }));
  return wrapped(summary, folder_id, callback_urls, error).as_object();
}

json::object run_summarize_folder_files_by_type(const kivo::taskq::TaskContext& context,
                                                const std::string& folder_id,
                                                const std::string& email,
                                                const json::value& callback_urls) {
  auto& cache_service = context.cache_service();
  folder_logger()->info("Start processing folder files ID: {}", folder_id);
  // Throws when no credentials are parked, before return_folder_summary is reached.
  const auto credentials = load_parked_credentials(context, email);
  services::GoogleDriveFileService file_service(*credentials);
  const FolderCount count = _process_folder_summary(email, folder_id, cache_service, file_service,
                                                    [&context] { context.check_soft_limit(); });
  folder_logger()->info("Finish processing folder files ID: {}", folder_id);
  // Runs after a failed count too; the summary is then empty and the error text goes with it.
  return return_folder_summary(count.summary, folder_id, callback_urls, count.error);
}

kivo::taskq::Task register_summarize_folder_files_by_type_task() {
  kivo::taskq::TaskOptions options;
  options.name = SUMMARIZE_FOLDER_FILES_TASK_NAME;
  options.max_retries = constants::GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY;
  options.default_retry_delay = constants::GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_DELAY_SECONDS;
  options.soft_time_limit = SUMMARY_SOFT_TIME_LIMIT;
  options.time_limit = SUMMARY_TIME_LIMIT;
  return kivo::taskq::register_task(
      options, [](kivo::taskq::TaskContext& context, const json::array& args, const json::object&) {
        const std::string folder_id(args.at(0).as_string());
        const std::string email(args.at(1).as_string());
        // The callback argument may be left out and then counts as null. The two before it must be
        // strings, or the reads above throw.
        const json::value urls = args.size() > 2 ? args.at(2) : json::value(nullptr);
        return json::value(run_summarize_folder_files_by_type(context, folder_id, email, urls));
      });
}

// The handle is built from the name alone, so that name has to match the registered one.
kivo::taskq::Task summarize_folder_files_by_type_task() {
  return kivo::taskq::Task(SUMMARIZE_FOLDER_FILES_TASK_NAME);
}

}  // namespace kivo::google_drive::tasks
