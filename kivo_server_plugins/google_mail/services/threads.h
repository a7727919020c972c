#pragma once
// Conversation threads of the caller's mailbox.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailThreadsService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailThreadsService(const kivo::auth::AuthenticationScheme& credentials);

  // users.threads.list / users.threads.get with the non-null members of `params` as parameters
  // (userId among them).
  boost::json::object list_threads(const boost::json::object& params) const;
  boost::json::object thread_details(const boost::json::object& params) const;
  // users.threads.modify of `thread_id` with `params` as the body, unfiltered.
  boost::json::object modify_thread(const std::string& thread_id,
                                    const boost::json::object& params) const;
};

}  // namespace kivo::google_mail::services
