#pragma once
// The content of one attachment of a message.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"

namespace kivo::google_mail::services {

class GoogleMailAttachmentsService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailAttachmentsService(const kivo::auth::AuthenticationScheme& credentials);

  // users.messages.attachments.get; Gmail's answer ({"size", "data": base64url, ...}) unchanged.
  boost::json::object get_attachment(const std::string& message_id,
                                     const std::string& attachment_id) const;
};

}  // namespace kivo::google_mail::services
