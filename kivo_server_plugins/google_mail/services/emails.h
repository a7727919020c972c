#pragma once
// Messages of the caller's mailbox: send, list, read, relabel, delete, trash, restore.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailEmailsService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailEmailsService(const kivo::auth::AuthenticationScheme& credentials);

  // users.messages.send with `params` (raw, threadId) as the body, null members dropped.
  boost::json::object send_email(boost::json::object params) const;
  // users.messages.list with the members of `params` as query parameters.
  boost::json::object list_emails(const boost::json::object& params) const;
  // users.messages.get of `message_id` with the members of `params` as query parameters.
  boost::json::object get_email_details(const std::string& message_id,
                                        const boost::json::object& params) const;
  // users.messages.modify of `email_id` with `params` as the body, unchanged.
  boost::json::object modify_email(const std::string& email_id,
                                   const boost::json::object& params) const;
  // {"message": "Email with ID <id> deleted successfully.", "email_id"}; errors pass through.
  boost::json::object delete_email(const std::string& email_id) const;
  // As delete_email, with " moved to trash successfully.".
  boost::json::object trash_email(const std::string& email_id) const;
  // users.messages.untrash of `email_id`; errors pass through.
  boost::json::object untrash_email(const std::string& email_id) const;

  // users.getProfile ("me").
  boost::json::object get_profile() const;
  // users.settings.sendAs.list ("me").
  boost::json::object list_send_as() const;
};

}  // namespace kivo::google_mail::services
