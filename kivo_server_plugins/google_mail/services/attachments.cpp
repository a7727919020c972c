/*
 * Fetches one attachment, either parsed into a JSON object or streamed to a callback. Both ways
 * use the same Gmail method, addressed by message and attachment id.
 */
#include "kivo_server_plugins/google_mail/services/attachments.h"

namespace kivo::google_mail::services {

GoogleMailAttachmentsService::GoogleMailAttachmentsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleMailServiceBase(credentials) {}

boost::json::object GoogleMailAttachmentsService::get_attachment(
    const std::string& message_id, const std::string& attachment_id) const {
  return call(google_api::methods::gmail_attachments_get,
              {{"messageId", message_id}, {"id", attachment_id}});
}

google_api::DownloadResult GoogleMailAttachmentsService::stream_attachment(
    const std::string& message_id, const std::string& attachment_id,
    const std::function<bool(std::string_view)>& sink) const {
  // Goes to the client directly rather than through call(), so it has to add userId itself.
  return service->stream_answer(
      google_api::methods::gmail_attachments_get,
      {{"userId", "me"}, {"messageId", message_id}, {"id", attachment_id}}, sink);
}

}  // namespace kivo::google_mail::services
