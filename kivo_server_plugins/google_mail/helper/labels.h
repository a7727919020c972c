#pragma once
// The label operations and the entry point of the label statistics.
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_mail/requests/labels.h"
#include "kivo_server_plugins/google_mail/services/labels.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::google_mail::helper {

// list, get, delete: std::invalid_argument("An error occurred: " + text); modify: the text
// alone; create: Gmail's error unchanged.
boost::json::object list_labels(services::GoogleMailLabelsService& service);
boost::json::object create_labels(const requests::CreateLabelsRequest& request,
                                  services::GoogleMailLabelsService& service);
boost::json::object get_label_details(const requests::GetLabelDetailsRequest& request,
                                      services::GoogleMailLabelsService& service);
boost::json::object modify_labels(const requests::ModifyLabelsRequest& request,
                                  services::GoogleMailLabelsService& service);
boost::json::object delete_labels(const requests::DeleteLabelRequest& request,
                                  services::GoogleMailLabelsService& service);

// The cached statistics of the caller's account as [statistics, null]; else the credentials
// are parked (encrypted, 900 s) and the task runs inline when no worker answers ([statistics
// or null, error or null]), or is queued: nothing when the caller does not wait or the wait
// passes GMAIL_LABEL_STATS_WAIT_LIMIT, else the task's pair. A cached value that is no object
// is a miss, logged. 502 naming Google when its user information carries no e-mail address.
std::optional<boost::json::array> handle_label_stats_request(
    const kivo::auth::AuthenticationScheme& credentials,
    kivo::google::services::GoogleUserInfoService& user_info_service,
    kivo_core::CacheService& cache_service, bool waiting = false);

}  // namespace kivo::google_mail::helper
