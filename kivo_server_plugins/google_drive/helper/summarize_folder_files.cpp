#include "kivo_server_plugins/google_drive/helper/summarize_folder_files.h"

#include <spdlog/spdlog.h>

#include <functional>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/google_drive/helper/summary_dispatch.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "platform/record/types.h"
#include "platform/taskq/queue.h"

namespace kivo::google_drive::helper {

namespace json = boost::json;
namespace callback = kivo::common::callback;

namespace {
std::shared_ptr<spdlog::logger> folder_dispatch_logger() {
  static const auto instance =
      kivo::log::named("kivo_server_plugins.google_drive.helper.summarize_folder_files");
  return instance;
}

bool has_urls(const json::value& urls) { return urls.is_array() && !urls.get_array().empty(); }
}  // namespace

json::object _return_still_processing_response(const std::string& folder_id) {
  return {{"is_processing", true}, {"folder_id", folder_id}, {"summary", json::object()}};
}

json::object _return_response(const json::value& cached_result, const std::string& folder_id,
                              const json::value& callback_urls) {
  using Operation = std::function<callback::CallbackResult(const json::value&, const std::string&,
                                                           const json::value&)>;
  static const auto wrapped = callback::with_callbacks(Operation(
      [](const json::value& cached, const std::string& folder_id, const json::value& urls) {
        if (has_urls(urls))
          folder_dispatch_logger()->info("Sending folder summary for folder ID: {}", folder_id);
        return callback::CallbackResult{json::object{{"folder_id", folder_id}, {"summary", cached}},
                                        urls};
      }));
  return wrapped(cached_result, folder_id, callback_urls).as_object();
}

json::object summarize_folder_total_files_by_type(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService* cache_service,
    const std::string& folder_id, const std::optional<std::vector<std::string>>& callback_urls,
    std::optional<bool> waiting) {
  if (cache_service == nullptr) throw kivo::record::ValueError("cache_service is required");
  json::value urls = nullptr;
  if (callback_urls) {
    json::array list;
    for (const auto& url : *callback_urls) list.emplace_back(url);
    urls = std::move(list);
  }
  // Refused here, before any work, when the result could not be delivered.
  const callback::DeliveryRoom room(urls);
  const bool must_wait = has_urls(urls) ? false : waiting.value_or(false);
  const std::string email = summary_account_email(auth_scheme);
  if (auto cached = utils::cached_folder_summary(
          *cache_service, utils::get_summarize_files_cache_key(email, folder_id)))
    return _return_response(std::move(*cached), folder_id, urls);

  _save_auth_scheme(email, auth_scheme, *cache_service);
  auto queue = kivo::taskq::current_queue();
  const auto task = tasks::summarize_folder_files_by_type_task();
  const json::array args{folder_id, email, urls};
  if (!kivo::background_task::is_worker_available(*queue)) {
    folder_dispatch_logger()->info("No worker available, processing folder {} synchronously",
                                   folder_id);
    return queue->apply(task, args).get().as_object();
  }
  const auto handle = queue->delay(task, args);
  if (!must_wait) return _return_still_processing_response(folder_id);
  if (auto result = wait_for_summary(handle)) return result->as_object();
  return _return_still_processing_response(folder_id);
}

}  // namespace kivo::google_drive::helper
