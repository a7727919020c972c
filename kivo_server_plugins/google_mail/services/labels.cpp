#include "kivo_server_plugins/google_mail/services/labels.h"

#include <stdexcept>

namespace kivo::google_mail::services {

namespace json = boost::json;
namespace m = google_api::methods;

GoogleMailLabelsService::GoogleMailLabelsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleMailServiceBase(credentials) {}

json::object GoogleMailLabelsService::create_labels(const json::object& params) const {
  return call(m::gmail_labels_create, {{"body", filter_none_params(params)}});
}

json::object GoogleMailLabelsService::modify_labels(const std::string& label_id,
                                                    const json::object& params) const {
  json::object body = filter_none_params(params);
  if (body.empty()) throw std::invalid_argument("No valid fields provided for update.");
  return call(m::gmail_labels_update, {{"id", label_id}, {"body", std::move(body)}});
}

json::object GoogleMailLabelsService::delete_label(const std::string& label_id) const {
  call(m::gmail_labels_delete, {{"id", label_id}});
  return {{"status", "success"}, {"message", "Label " + label_id + " deleted."}};
}

json::object GoogleMailLabelsService::list_labels() const { return call(m::gmail_labels_list); }

json::object GoogleMailLabelsService::get_label_details(const std::string& label_id) const {
  return call(m::gmail_labels_get, {{"id", label_id}});
}

}  // namespace kivo::google_mail::services
