/*
 * Describes the message request bodies, from composing and listing to labelling, trashing and
 * deleting. Sending builds on BaseEmailRequest and so shares its copy, sender, subject, body and
 * attachment fields with drafts, while the other models start from BaseRequestModel.
 * address_schema and format_choices come from the drafts header, which keeps address rules and
 * format handling the same for both kinds of route. Each key given to field is the name a caller
 * uses, so changing one changes the interface even if the member keeps its name.
 */
#include "kivo_server_plugins/google_mail/requests/emails.h"

namespace kivo::google_mail::requests {

namespace rec = kivo::record;
using kivo::handler::BaseRequestModel;

// Adds the recipients and the threading data to the inherited message fields. Unlike the draft
// models, mail_to is a plain vector with a minimum length, so neither null nor an empty list is
// valid.
void CreateEmailsRequest::describe(rec::Binder<CreateEmailsRequest>& b) {
  b.inherit<BaseEmailRequest>()
      .name("CreateEmailsRequest")
      .description("Create Emails request model.");
  // A form cannot carry an empty list (no part reads as none), and a message needs a recipient.
  b.field("mail_to", &CreateEmailsRequest::mail_to)
      .min_length(1)
      .items(address_schema())
      .description("A list of recipient email addresses (TO field).");
  // Takes the Message-ID header value of the mail being answered, which is a different identifier
  // from the one Gmail gives a message in its API.
  b.field("in_reply_to", &CreateEmailsRequest::in_reply_to)
      .description("Message ID of the email being replied to. Used for threading replies.");
  // Order matters in this header: the oldest message comes first. When answering msg3 in a thread
  // of three, the value is '<msg1> <msg2> <msg3>', and its last entry matches in_reply_to.
  b.field("references", &CreateEmailsRequest::references)
      .description(
          "References header for email threading. Contains space-separated Message-IDs       "
          "      of all emails in the conversation thread (chronological order).             For "
          "simple reply: same as in_reply_to. For long threads: '<msg1> <msg2> <msg3>'.          "
          "   Optional for Gmail (uses threadId primarily), but recommended for compatibility "
          "with other email clients.");
  // This is Gmail's own thread identifier and not a Message-ID, so it cannot be swapped with the
  // two header fields above.
  b.field("thread_id", &CreateEmailsRequest::thread_id)
      .description("Thread ID to associate this email with an existing conversation thread.");
  // Defaults to false, so a signature has to be asked for explicitly.
  b.field("include_signature", &CreateEmailsRequest::include_signature)
      .default_value(false)
      .description(
          "Set to `True` will include signature in the email body when it sent (if available).");
}

// Filters and paging values carry no default and remain unset when the caller omits them. The spam
// and trash switch is the exception and starts as false.
void ListEmailsRequest::describe(rec::Binder<ListEmailsRequest>& b) {
  b.inherit<BaseRequestModel>().name("ListEmailsRequest").description("List Emails request model.");
  b.field("include_spam_trash", &ListEmailsRequest::include_spam_trash)
      .default_value(false)
      .description("Include Emails in spam and trash.");
  b.field("label_ids", &ListEmailsRequest::label_ids)
      .description("Only return Emails with these label IDs.");
  b.field("max_results", &ListEmailsRequest::max_results)
      .description("Maximum number of Emails to return.");
  // A token comes from the previous page's answer, so the first request leaves it out.
  b.field("page_token", &ListEmailsRequest::page_token)
      .description("Page token to retrieve the next page of results.");
  b.field("query", &ListEmailsRequest::query)
      .description(
          "Only return Emails matching the specified query.             For more information, "
          "see the Gmail API documentation.");
}

void GetEmailDetailsRequest::describe(rec::Binder<GetEmailDetailsRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("GetEmailDetailsRequest")
      .description("Get Email Details request model.");
  b.field("email_id", &GetEmailDetailsRequest::email_id)
      .description("ID of the email to retrieve.");
  // Uses the same four choices as the draft route, null included. A new format has to be added
  // both to this list and to the description, since the text is not generated from the choices.
  b.field("format", &GetEmailDetailsRequest::format)
      .type(format_choices({"full", "raw", "metadata", "minimal"}))
      .default_value("full")
      .description("Format of the email. Can be 'full', 'raw', 'metadata', or 'minimal'.");
  // Has meaning together with the "metadata" format; with the default "full" there is no header
  // selection to make.
  b.field("metadata_headers", &GetEmailDetailsRequest::metadata_headers)
      .description("List of headers to return in the metadata format.");
  // Gmail delivers body data in base64url, which replaces '+' and '/' with '-' and '_'. The
  // default leaves that encoding in place.
  b.field("decode", &GetEmailDetailsRequest::decode)
      .default_value(false)
      .description(
          "Decode the email body.             If set to True, the email body will be decoded from "
          "base64url encoding,                 you will get the email body as a string.");
}

// Additions and removals are two independent optional lists, so one request can do both, for
// example add one label while taking off another. A list that is not sent is distinct from an
// empty one.
void ModifyEmailRequest::describe(rec::Binder<ModifyEmailRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("ModifyEmailRequest")
      .description("Modify Email request model.");
  b.field("email_id", &ModifyEmailRequest::email_id).description("ID of the email to modify.");
  b.field("add_labels", &ModifyEmailRequest::add_labels)
      .description("List of labels to add to the email.");
  b.field("remove_labels", &ModifyEmailRequest::remove_labels)
      .description("List of labels to remove from the email.");
}

// Deletion is a separate model from trashing because it is permanent, while a trashed message can
// be brought back through the untrash request.
void DeleteEmailRequest::describe(rec::Binder<DeleteEmailRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("DeleteEmailRequest")
      .description("Delete Email request model.");
  b.field("email_id", &DeleteEmailRequest::email_id).description("ID of the email to delete.");
}

void TrashEmailRequest::describe(rec::Binder<TrashEmailRequest>& b) {
  b.inherit<BaseRequestModel>().name("TrashEmailRequest").description("Trash Email request model.");
  b.field("email_id", &TrashEmailRequest::email_id)
      .description("ID of the email to move to trash.");
}

// Has the same shape as the trash request but its own type, so each route keeps its own model name
// and description.
void UntrashEmailRequest::describe(rec::Binder<UntrashEmailRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("UntrashEmailRequest")
      .description("Untrash Email request model.");
  b.field("email_id", &UntrashEmailRequest::email_id)
      .description("ID of the email to move out of trash.");
}

}  // namespace kivo::google_mail::requests
