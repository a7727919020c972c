#include "kivo_server_plugins/google_drive/helper/summarize_all_files.h"

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/google_drive/helper/summary_dispatch.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "platform/record/types.h"
#include "platform/taskq/queue.h"

namespace kivo::google_drive::helper {

namespace json = boost::json;

namespace {
std::shared_ptr<spdlog::logger> all_files_dispatch_logger() {
  static const auto instance =
      kivo::log::named("kivo_server_plugins.google_drive.helper.summarize_all_files");
  return instance;
}
}  // namespace

json::object _return_still_processing_response() {
  return {{"is_processing", true},
          {"total_all_files", json::object()},
          {"total_my_drive_files", json::object()},
          {"total_shared_with_me_files", json::object()}};
}

json::object summarize_total_files_by_type(const kivo::auth::AuthenticationScheme& auth_scheme,
                                           kivo_core::CacheService* cache_service,
                                           std::optional<bool> waiting) {
  if (cache_service == nullptr) throw kivo::record::ValueError("cache_service is required");
  const std::string email = summary_account_email(auth_scheme);
  if (auto cached = utils::cached_drive_summary(*cache_service,
                                                utils::get_summarize_all_files_cache_key(email)))
    return std::move(*cached);

  _save_auth_scheme(email, auth_scheme, *cache_service);
  auto queue = kivo::taskq::current_queue();
  const auto task = tasks::summarize_all_files_by_type_task();
  if (!kivo::background_task::is_worker_available(*queue)) {
    all_files_dispatch_logger()->info(
        "No worker available, processing all files for {} synchronously", email);
    return queue->apply(task, json::array{email}).get().as_object();
  }
  const auto handle = queue->delay(task, json::array{email});
  if (!waiting.value_or(false)) return _return_still_processing_response();
  if (auto result = wait_for_summary(handle)) return result->as_object();
  return _return_still_processing_response();
}

}  // namespace kivo::google_drive::helper
