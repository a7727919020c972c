#pragma once
// The draft operations. Creation and modification build the whole message anew and fail with
// std::invalid_argument("An error occurred: " + text); the others let Gmail's errors through.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/drafts.h"
#include "kivo_server_plugins/google_mail/services/drafts.h"

namespace kivo::google_mail::helper {

inline constexpr const char* DRAFT_FIELD_REQUIRED =
    "A field is required. Try to fill in the mail_to, mail_subject, or mail_body field.";

// True when mail_to, mail_subject or mail_body is not empty.
bool _check_required(const requests::BaseEmailRequest& request,
                     const std::optional<std::vector<std::string>>& mail_to);

boost::json::object create_draft(const requests::CreateDraftRequest& request,
                                 services::GoogleMailDraftsService& service);
boost::json::object list_drafts(const requests::ListDraftRequest& request,
                                services::GoogleMailDraftsService& service);
boost::json::object send_draft(const requests::SendDraftRequest& request,
                               services::GoogleMailDraftsService& service);
boost::json::object get_draft(const requests::GetDraftRequest& request,
                              services::GoogleMailDraftsService& service);
boost::json::object modify_draft(const requests::ModifyDraftRequest& request,
                                 services::GoogleMailDraftsService& service);

}  // namespace kivo::google_mail::helper
