/*
 * Carries out the label operations and serves the label statistics of the caller's account. Create
 * and modify share one function that builds the label body, while list, get and delete pass
 * straight to the service. Statistics follow a longer path: the account's e-mail address keys a
 * cache lookup, and on a miss the encrypted credentials are stored under that address before a
 * task is run or queued with the address as its only argument. The credentials must be stored
 * first, because the task is not handed them.
 */
#include "kivo_server_plugins/google_mail/helper/labels.h"

#include <chrono>
#include <stdexcept>

#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/google/response/answer.h"
#include "kivo_server_plugins/google_mail/constants.h"
#include "kivo_server_plugins/google_mail/helper/errors.h"
#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

// The label body of create (Gmail's visibility names) and modify (the request's names).
json::object label_body(const requests::BaseLabelRequestModel& r, const json::value& name,
                        const char* list_visibility, const char* message_visibility) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  };
  // Colours are lowered, so "#FF00AA" is sent as "#ff00aa". An empty string is treated like an
  // absent one and gives null.
  auto colour = [](const std::optional<std::string>& v) {
    if (!v || v->empty()) return json::value(nullptr);
    std::string lower = *v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return json::value(lower);
  };
  json::object body{{"name", name},
                    {list_visibility, text(r.label_list_visibility)},
                    {message_visibility, text(r.message_list_visibility)},
                    {"type", text(r.type)}};
  // One given colour is enough to add the color object, with the other as null. The test is for
  // presence, not content: an empty bgcolor with no textcolor still yields a color object holding
  // two nulls.
  if (r.bgcolor || r.textcolor)
    body["color"] =
        json::object{{"backgroundColor", colour(r.bgcolor)}, {"textColor", colour(r.textcolor)}};
  return body;
}

}  // namespace

json::object list_labels(services::GoogleMailLabelsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.list_labels(); });
}

json::object create_labels(const requests::CreateLabelsRequest& request,
                           services::GoogleMailLabelsService& service) {
  // Not wrapped in guarded(), which is why errors reach the caller with their own type.
  return service.create_labels(label_body(request, json::value(request.name), "labelListVisibility",
                                          "messageListVisibility"));
}

json::object get_label_details(const requests::GetLabelDetailsRequest& request,
                               services::GoogleMailLabelsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.get_label_details(request.label_id); });
}

json::object modify_labels(const requests::ModifyLabelsRequest& request,
                           services::GoogleMailLabelsService& service) {
  // Gmail's Label names the visibilities in camel case, for update as for create.
  const json::value name = request.name ? json::value(*request.name) : json::value(nullptr);
  // The empty prefix leaves the error text as it was, but guarded() still changes the type of most
  // failures to std::invalid_argument.
  return guarded("", [&] {
    return service.modify_labels(request.label_id, label_body(request, name, "labelListVisibility",
                                                              "messageListVisibility"));
  });
}

json::object delete_labels(const requests::DeleteLabelRequest& request,
                           services::GoogleMailLabelsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.delete_label(request.label_id); });
}

std::optional<json::array> handle_label_stats_request(
    const kivo::auth::AuthenticationScheme& credentials,
    kivo::google::services::GoogleUserInfoService& user_info_service,
    kivo_core::CacheService& cache_service, bool waiting) {
  // The address is fetched on each call, cached statistics or not, because both cache keys are
  // built from it.
  const json::object user_info = user_info_service.get_user_info();
  const auto* email_value = user_info.if_contains("email");
  // Missing, non-string and empty addresses are refused alike. refuse() must not return, since the
  // value is dereferenced right after; an empty address would also give every such account the
  // same cache keys.
  if (email_value == nullptr || !email_value->is_string() || email_value->as_string().empty()) {
    kivo::common::answer::refuse(kivo::google::response::GOOGLE_SERVICE,
                                 "its user information names no e-mail address");
  }
  const std::string email(email_value->as_string());

  // Statistics are an object; any other cached value is computed again.
  if (auto cached = kivo::common::read_cached(
          cache_service.get(tasks::get_label_stats_cache_key(email)), "label statistics",
          [](json::value& value) { return std::move(value.as_object()); })) {
    // The null in second place is the error slot, so a cached answer has the same shape as the
    // task's own pair.
    return json::array{std::move(*cached), nullptr};
  }

  const auto queue = kivo::taskq::current_queue();
  const auto& encryption = queue->services().encryption_manager;
  // Checked before anything is written, so credentials are never stored unencrypted.
  if (!encryption) throw std::runtime_error("The task queue has no encryption manager");
  cache_service.set(tasks::get_label_stats_auth_key(email),
                    encryption->encrypt(credentials.to_json()), GMAIL_LABEL_STATS_CACHE_TTL);

  // The plugin's constructor makes this same call, so registration has to tolerate being repeated;
  // here it supplies the task to run.
  const auto& task = tasks::register_label_stats_task();
  // With no worker to pick it up, a queued task would just sit there, so it runs here and the
  // caller blocks until it ends, even when waiting is false.
  if (!kivo::background_task::is_worker_available()) {
    return queue->apply(task, json::array{json::value(email)}).get().as_array();
  }
  const auto result = queue->delay(task, json::array{json::value(email)});
  // Empty here means "queued", not "failed"; the task goes on after this returns.
  if (!waiting) return std::nullopt;
  try {
    // Only the timeout is turned into an empty result; any other exception from the wait goes on
    // to the caller.
    return result.get(std::chrono::seconds(GMAIL_LABEL_STATS_WAIT_LIMIT)).as_array();
  } catch (const kivo::taskq::ResultTimeout&) {
    return std::nullopt;  // the route answers the processing marker; a later call reads the cache
  }
}

}  // namespace kivo::google_mail::helper
