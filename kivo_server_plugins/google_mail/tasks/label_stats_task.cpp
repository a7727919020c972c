#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"

#include <exception>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_mail/constants.h"
#include "kivo_server_plugins/google_mail/services/labels.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/log/logger.h"

namespace kivo::google_mail::tasks {

namespace json = boost::json;

namespace {

std::string with_email(std::string_view format, std::string_view email) {
  std::string out(format);
  const auto at = out.find("{}");
  out.replace(at, 2, email);
  return out;
}

const json::value* member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

json::value text_of(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  return v ? *v : json::value("");
}

std::int64_t count_of(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  throw std::runtime_error("Gmail answered a label count that is no integer: " + std::string(key));
}

json::object label_record(const json::object& listed, const json::object& details) {
  json::object color;
  if (const auto* c = member(details, "color"); c && c->is_object()) color = c->as_object();
  const auto messages_total = count_of(details, "messagesTotal");
  const auto messages_unread = count_of(details, "messagesUnread");
  const auto threads_total = count_of(details, "threadsTotal");
  const auto threads_unread = count_of(details, "threadsUnread");
  return {{"id", text_of(listed, "id")},
          {"name", text_of(details, "name")},
          {"type", text_of(details, "type")},
          {"label_list_visibility", text_of(details, "labelListVisibility")},
          {"message_list_visibility", text_of(details, "messageListVisibility")},
          {"messages_total", messages_total},
          {"messages_unread", messages_unread},
          {"messages_read", messages_total - messages_unread},
          {"threads_total", threads_total},
          {"threads_unread", threads_unread},
          {"threads_read", threads_total - threads_unread},
          {"bg_color", text_of(color, "backgroundColor")},
          {"text_color", text_of(color, "textColor")}};
}

}  // namespace

std::string get_label_stats_cache_key(std::string_view email) {
  return with_email(GMAIL_LABEL_STATS_CACHE_KEY, email);
}

std::string get_label_stats_auth_key(std::string_view email) {
  return with_email(GMAIL_LABEL_STATS_AUTH_KEY_FORMAT, email);
}

json::array compute_label_stats_task(kivo::taskq::TaskContext& context, const std::string& email) {
  auto& cache = context.cache_service();
  const auto config = context.services().config_service;
  const std::string result_key = get_label_stats_cache_key(email);
  const std::string auth_key = get_label_stats_auth_key(email);
  try {
    const auto parked = cache.get(auth_key);
    if (!parked) throw std::runtime_error("No credentials are parked for " + email);
    const std::string json_text = context.encryption_manager().decrypt(*parked);
    const auto credentials = kivo::google::auth::GoogleCredentials::from_json(json_text, config);
    services::GoogleMailLabelsService service(*credentials);
    const json::object listing = service.list_labels();
    json::object stats;
    if (const auto* labels = member(listing, "labels")) {
      std::size_t position = 0;
      for (const auto& entry : labels->as_array()) {
        const auto& listed = entry.as_object();
        const auto* id = member(listed, "id");
        const std::string label_id = id ? std::string(id->as_string()) : std::string();
        stats[std::to_string(position++)] =
            label_record(listed, service.get_label_details(label_id));
      }
    }
    cache.set(result_key, kivo::common::serialize_cache_data(json::value(stats)),
              GMAIL_LABEL_STATS_CACHE_TTL);
    return {json::value(std::move(stats)), nullptr};
  } catch (const std::exception& e) {
    kivo::log::named("kivo_server_plugins.google_mail.tasks.label_stats_task")
        ->info("[Label Stats Task] Failed to compute label stats: {}", e.what());
    return {nullptr, json::value(std::string("Failed to compute label stats: ") + e.what())};
  }
}

const kivo::taskq::Task& register_label_stats_task() {
  static const kivo::taskq::Task task = kivo::taskq::register_task(
      kivo::taskq::TaskOptions{.name = std::string(LABEL_STATS_TASK_NAME),
                               .max_retries = 0,
                               .soft_time_limit = 0,
                               .time_limit = GMAIL_LABEL_STATS_TIME_LIMIT},
      [](kivo::taskq::TaskContext& context, const json::array& args, const json::object&) {
        if (args.size() != 1 || !args[0].is_string())
          throw std::invalid_argument("compute_label_stats_task takes one e-mail address");
        return json::value(compute_label_stats_task(context, std::string(args[0].as_string())));
      });
  return task;
}

}  // namespace kivo::google_mail::tasks
