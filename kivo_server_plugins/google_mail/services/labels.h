#pragma once
// Labels of the caller's mailbox.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailLabelsService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailLabelsService(const kivo::auth::AuthenticationScheme& credentials);

  // users.labels.create with `params`, null members dropped.
  boost::json::object create_labels(const boost::json::object& params) const;
  // users.labels.update of `label_id` with `params`, null members dropped; std::invalid_argument
  // "No valid fields provided for update." and no call when nothing remains.
  boost::json::object modify_labels(const std::string& label_id,
                                    const boost::json::object& params) const;
  // users.labels.delete; {"status": "success", "message": "Label <id> deleted."}.
  boost::json::object delete_label(const std::string& label_id) const;
  // users.labels.list: {"labels": [...]}.
  boost::json::object list_labels() const;
  // users.labels.get: the label with its counts.
  boost::json::object get_label_details(const std::string& label_id) const;
};

}  // namespace kivo::google_mail::services
