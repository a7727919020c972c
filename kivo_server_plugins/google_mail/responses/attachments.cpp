/*
 * Describes the attachment answer, whose two fields are both required. The size is a byte count
 * while data is base64url text, so the text is longer than the size: 3 bytes become 4 characters.
 */
#include "kivo_server_plugins/google_mail/responses/attachments.h"

namespace kivo::google_mail::responses {

void Attachments::describe(kivo::record::Binder<Attachments>& b) {
  b.name("Attachments").description("Google Mail Attachments Response.");
  b.field("size", &Attachments::size)
      .required()
      .description("The size of the attachment in bytes.");
  b.field("data", &Attachments::data)
      .required()
      .description(
          "The body data of a MIME message part as a base64url encoded string.             May be "
          "empty for MIME container types that have no message body             or when the body "
          "data is sent as a separate attachment.             An attachment ID is present if the "
          "body data is contained in a separate attachment.");
}

}  // namespace kivo::google_mail::responses
