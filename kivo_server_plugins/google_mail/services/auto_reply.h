#pragma once
// The vacation auto-reply of the caller's mailbox.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailAutoReplyService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailAutoReplyService(const kivo::auth::AuthenticationScheme& credentials);

  // users.settings.getVacation, unchanged.
  boost::json::object get_auto_reply() const;
  // users.settings.updateVacation with `params`, null members dropped.
  boost::json::object set_auto_reply(const boost::json::object& params) const;
};

}  // namespace kivo::google_mail::services
