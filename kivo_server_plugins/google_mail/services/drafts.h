#pragma once
// Drafts of the caller's mailbox.
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailDraftsService : public GoogleMailServiceBase {
 public:
  GoogleMailDraftsService(const kivo::auth::AuthenticationScheme& credentials,
                          std::shared_ptr<GoogleMailAttachmentsService> attachment_service);

  // users.drafts.create with `params` (the Draft resource), null members dropped.
  boost::json::object create_draft(boost::json::object params) const;
  // users.drafts.get with the members of `params` (id, format) as parameters.
  boost::json::object get_draft(const boost::json::object& params) const;
  // users.drafts.update of `id` with `params`, null members dropped.
  boost::json::object modify_draft(const std::string& id, boost::json::object params) const;
  // users.drafts.list with the non-null members of `params` as query parameters.
  boost::json::object list_drafts(const boost::json::object& params) const;
  // users.drafts.send with `params` as the body.
  boost::json::object send_draft(const boost::json::object& params) const;
  // users.getProfile ("me").
  boost::json::object get_profile() const;

  // Held for the request; no draft call uses it.
  const std::shared_ptr<GoogleMailAttachmentsService> attachments_service;
};

}  // namespace kivo::google_mail::services
