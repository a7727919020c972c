#pragma once
// The per-label statistics of one mailbox as a task of the task queue. Only the account's
// e-mail address travels in the task message; the credentials wait, encrypted, in the cache.
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "platform/taskq/task.h"

namespace kivo::google_mail::tasks {

inline constexpr std::string_view LABEL_STATS_TASK_NAME =
    "kivo_server_plugins.google_mail.tasks.label_stats_task.compute_label_stats_task";

std::string get_label_stats_cache_key(std::string_view email);
std::string get_label_stats_auth_key(std::string_view email);

// [statistics, null] on success (the statistics also stored under the result key for 900 s),
// [null, "Failed to compute label stats: " + text] on a failure, which is logged.
boost::json::array compute_label_stats_task(kivo::taskq::TaskContext& context,
                                            const std::string& email);

// The task in the global registry (idempotent); its handle.
const kivo::taskq::Task& register_label_stats_task();

}  // namespace kivo::google_mail::tasks
