#pragma once
// The content of one attachment of a message.
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/services/base.h"
#include "platform/google_api/api_client.h"

namespace kivo::google_mail::services {

class GoogleMailAttachmentsService : public GoogleMailServiceBase {
 public:
  explicit GoogleMailAttachmentsService(const kivo::auth::AuthenticationScheme& credentials);

  // users.messages.attachments.get; Gmail's answer ({"size", "data": base64url, ...}) unchanged.
  boost::json::object get_attachment(const std::string& message_id,
                                     const std::string& attachment_id) const;
  // The same call with the answer's JSON text handed to `sink` as it arrives (a large
  // attachment is then held once, not as text and parsed value side by side).
  google_api::DownloadResult stream_attachment(
      const std::string& message_id, const std::string& attachment_id,
      const std::function<bool(std::string_view)>& sink) const;
};

}  // namespace kivo::google_mail::services
