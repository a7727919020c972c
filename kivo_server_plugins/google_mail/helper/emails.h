#pragma once
// The message operations: request fields to Gmail parameters, one service call each. Every
// failure becomes std::invalid_argument("An error occurred: " + its text).
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/emails.h"
#include "kivo_server_plugins/google_mail/services/emails.h"

namespace kivo::google_mail::helper {

// Builds the MIME message (with the account's signature when include_signature is true) and
// sends {"raw", "threadId" when thread_id is not empty}.
boost::json::object send_email(const requests::CreateEmailsRequest& request,
                               services::GoogleMailEmailsService& service);
boost::json::object list_emails(const requests::ListEmailsRequest& request,
                                services::GoogleMailEmailsService& service);
boost::json::object get_email_details(const requests::GetEmailDetailsRequest& request,
                                      services::GoogleMailEmailsService& service);
boost::json::object modify_email(const requests::ModifyEmailRequest& request,
                                 services::GoogleMailEmailsService& service);
boost::json::object delete_email(const requests::DeleteEmailRequest& request,
                                 services::GoogleMailEmailsService& service);
boost::json::object trash_email(const requests::TrashEmailRequest& request,
                                services::GoogleMailEmailsService& service);
boost::json::object untrash_email(const requests::UntrashEmailRequest& request,
                                  services::GoogleMailEmailsService& service);

// The signature of the first send-as alias that is the default or is `user_email` exactly, or
// "" (none qualifies, it has none, or the lookup failed).
std::string get_user_signature(services::GoogleMailEmailsService& service,
                               const std::string& user_email);

// `body` with "<br><br>" + signature before the first </body> (any case), else before the
// first </html>, else appended when the body opens an html or body tag, else "\n\n" + signature
// appended. The signature is inserted verbatim.
std::string add_signature(const std::string& body, const std::string& signature);

}  // namespace kivo::google_mail::helper
