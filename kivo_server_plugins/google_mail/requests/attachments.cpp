/*
 * Binds the two IDs that locate an attachment, its message's and its own, to their JSON names and
 * help texts, on top of what the base request model describes.
 */
#include "kivo_server_plugins/google_mail/requests/attachments.h"

namespace kivo::google_mail::requests {

void GetAttachmentsRequest::describe(kivo::record::Binder<GetAttachmentsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetAttachmentsRequest")
      .description("Get Attachments request model.");
  b.field("message_id", &GetAttachmentsRequest::message_id)
      .description("ID of the message to retrieve attachments from.");
  b.field("attachment_id", &GetAttachmentsRequest::attachment_id)
      .description("ID of the attachment to retrieve.");
}

}  // namespace kivo::google_mail::requests
