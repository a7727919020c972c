/*
 * Maps message operations onto Gmail calls through the base class. Most return Gmail's answer;
 * deleting and trashing build their own confirmation instead.
 */
#include "kivo_server_plugins/google_mail/services/emails.h"

namespace kivo::google_mail::services {

namespace json = boost::json;
namespace m = google_api::methods;

GoogleMailEmailsService::GoogleMailEmailsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleMailServiceBase(credentials) {}

json::object GoogleMailEmailsService::send_email(json::object params) const {
  return call(m::gmail_messages_send, body_without_nulls(std::move(params)));
}

json::object GoogleMailEmailsService::list_emails(const json::object& params) const {
  // Nulls in params are passed on, unlike in the drafts listing, so callers drop them beforehand
  // if they are unwanted.
  return call_with_query(m::gmail_messages_list, params);
}

json::object GoogleMailEmailsService::get_email_details(const std::string& message_id,
                                                        const json::object& params) const {
  // The id is a fixed argument, so an "id" or "userId" in params throws std::invalid_argument.
  return call_with_query(m::gmail_messages_get, params, {{"id", message_id}});
}

json::object GoogleMailEmailsService::modify_email(const std::string& email_id,
                                                   const json::object& params) const {
  return call(m::gmail_messages_modify, {{"id", email_id}, {"body", params}});
}

json::object GoogleMailEmailsService::delete_email(const std::string& email_id) const {
  // The answer is discarded. Errors are thrown from the call, so the confirmation is built only
  // after it returns normally.
  call(m::gmail_messages_delete, {{"id", email_id}});
  return {{"message", "Email with ID " + email_id + " deleted successfully."},
          {"email_id", email_id}};
}

json::object GoogleMailEmailsService::trash_email(const std::string& email_id) const {
  // Same order as deletion: a failed call leaves before the message is made.
  call(m::gmail_messages_trash, {{"id", email_id}});
  return {{"message", "Email with ID " + email_id + " moved to trash successfully."},
          {"email_id", email_id}};
}

// Returns Gmail's answer, not a confirmation with email_id as trash_email does.
json::object GoogleMailEmailsService::untrash_email(const std::string& email_id) const {
  return call(m::gmail_messages_untrash, {{"id", email_id}});
}

json::object GoogleMailEmailsService::get_profile() const {
  return call(m::gmail_users_get_profile);
}

json::object GoogleMailEmailsService::list_send_as() const { return call(m::gmail_send_as_list); }

}  // namespace kivo::google_mail::services
