/*
 * Describes the message answers and the nested model of a Gmail message. Emails holds a Payload,
 * which holds headers, a Body and a list of Part entries, and each Part has headers and a Body of
 * its own. Identifiers, sizes and bodies are mostly required, while lists default to an empty
 * array and some texts to an empty string. The smaller answers for listing, modifying, deleting
 * and trashing stand beside that tree and repeat the keys they need.
 */
#include "kivo_server_plugins/google_mail/responses/emails.h"

#include <boost/json/array.hpp>

namespace kivo::google_mail::responses {

namespace rec = kivo::record;

namespace {
// Used as the default factory for the list fields in this file. Each call makes a new array, so
// one record's default is not shared with another's, and the return type converts it to the
// general JSON value.
boost::json::value empty_list() { return boost::json::array(); }
}  // namespace

// The short form of a message: identifiers and labels without content. The draft answers nest it
// where the whole message is not needed.
void SimpleEmailResponse::describe(rec::Binder<SimpleEmailResponse>& b) {
  b.name("SimpleEmailResponse").description("Google Mail Email Response.");
  b.field("id", &SimpleEmailResponse::id).required().description("The ID of the email.");
  b.field("thread_id", &SimpleEmailResponse::thread_id)
      .required()
      .description("The ID of the thread the email belongs to.");
  b.field("label_ids", &SimpleEmailResponse::label_ids)
      .default_factory(empty_list)
      .description("List of labels applied to the email.");
}

// Name and value stay a pair in a list instead of becoming a map, because a mail can repeat a
// header, such as Received, and the order then matters.
void Header::describe(rec::Binder<Header>& b) {
  b.name("Header").description("Header of an email message.");
  b.field("name", &Header::name).required().description("The name of the header.");
  b.field("value", &Header::value).required().description("The value of the header.");
}

// Size is the one required field, because a body may arrive without content. Small content comes
// in data; an attachment can instead be given by attachment_id and fetched separately.
void Body::describe(rec::Binder<Body>& b) {
  b.name("Body").description("Body of an email message part.");
  b.field("size", &Body::size).required().description("The size of the body.");
  b.field("data", &Body::data).description("The data of the body, if available.");
  b.field("attachment_id", &Body::attachment_id).description("The attachment ID, if applicable.");
}

// One piece of a multipart message. A mail with text and a PDF would have one Part for the text,
// usually without a file name, and another for the PDF with its filename set.
void Part::describe(rec::Binder<Part>& b) {
  b.name("Part").description("A part of an email message, such as an attachment or body section.");
  b.field("part_id", &Part::part_id).required().description("Unique ID for the part.");
  b.field("mime_type", &Part::mime_type).required().description("MIME type of the part.");
  b.field("filename", &Part::filename).description("Name of the file, if applicable.");
  b.field("headers", &Part::headers)
      .default_factory(empty_list)
      .description("Headers associated with the part.");
  // Required even if the part has no content of its own, in which case the Body can still report
  // its size and leave data out.
  b.field("body", &Part::body).required().description("Body of the part.");
}

// The top of the MIME structure. It resembles Part but adds the parts list, and its part_id has a
// default where Part requires one.
void Payload::describe(rec::Binder<Payload>& b) {
  b.name("Payload").description(
      "Payload containing the content and structure of the email message.");
  // Gmail gives the root part an empty identifier, so the empty string is the natural default;
  // child parts are numbered "0", "1" and so on.
  b.field("part_id", &Payload::part_id).default_value("").description("ID of the payload part.");
  b.field("mime_type", &Payload::mime_type).required().description("MIME type of the payload.");
  b.field("filename", &Payload::filename).description("Filename of the payload, if applicable.");
  b.field("headers", &Payload::headers)
      .default_factory(empty_list)
      .description("Headers associated with the payload.");
  b.field("body", &Payload::body).required().description("Body of the payload.");
  // Empty for a message that is not multipart, whose content then sits directly in body.
  b.field("parts", &Payload::parts)
      .default_factory(empty_list)
      .description("List of parts in the payload.");
}

// The full message, used for reading a mail and nested in the answer for reading a draft. Labels
// and snippet may be missing and fall back to empty values; the payload may not.
void Emails::describe(rec::Binder<Emails>& b) {
  b.name("Emails").description("Google Mail Message Details.");
  b.field("id", &Emails::id).required().description("The ID of the email.");
  b.field("thread_id", &Emails::thread_id)
      .required()
      .description("The ID of the thread the email belongs to.");
  b.field("label_ids", &Emails::label_ids)
      .default_factory(empty_list)
      .description("List of labels applied to the email.");
  b.field("snippet", &Emails::snippet).default_value("").description("Snippet of the email.");
  b.field("payload", &Emails::payload)
      .required()
      .description("Payload containing the content of the email.");
  // An estimate and not an exact byte count, so it should not be used to check the length of the
  // content.
  b.field("size_estimate", &Emails::size_estimate)
      .required()
      .description("Estimated size of the email.");
  // Marks the mailbox state at the message's last change, which Gmail's history listing can take
  // as a starting point.
  b.field("history_id", &Emails::history_id).required().description("History ID of the email.");
  // The time Gmail uses to order the inbox, given in epoch milliseconds. It can differ from the
  // Date header, which the sender writes.
  b.field("internal_date", &Emails::internal_date)
      .required()
      .description("Internal date of the email.");
}

// Messages may be missing when nothing matches and then default to an empty list, while the
// estimate is still required.
void ListEmailsResponse::describe(rec::Binder<ListEmailsResponse>& b) {
  b.name("ListEmailsResponse").description("Google Mail list_emails Response.");
  b.field("messages", &ListEmailsResponse::messages)
      .default_factory(empty_list)
      .description("List of messages.");
  // Has neither a default nor a required mark, because the last page has no successor. A caller
  // pages by sending it back as page_token until it is absent.
  b.field("next_page_token", &ListEmailsResponse::next_page_token)
      .description("Token for the next page of results.");
  // Estimates the number of matches and not bytes, in contrast to size_estimate on a message.
  b.field("result_size_estimate", &ListEmailsResponse::result_size_estimate)
      .required()
      .description("Estimated size of the result.");
}

// Wraps the message with its identifier beside it, so the id can be read without going into the
// nested record.
void GetEmailResponse::describe(rec::Binder<GetEmailResponse>& b) {
  b.name("GetEmailResponse").description("Google Mail get_email_details Response.");
  b.field("id", &GetEmailResponse::id).required().description("The ID of the message.");
  b.field("message", &GetEmailResponse::message).required().description("Details of the message.");
}

// Reports the message after relabelling without its payload. The keys repeat those of Emails
// instead of being inherited, so a change to one model must be carried to the other by hand.
void ModifyEmailResponse::describe(rec::Binder<ModifyEmailResponse>& b) {
  b.name("ModifyEmailResponse").description("Google Mail modify_email Response.");
  b.field("id", &ModifyEmailResponse::id).required().description("The ID of the message.");
  b.field("thread_id", &ModifyEmailResponse::thread_id)
      .required()
      .description("The ID of the thread the message belongs to.");
  // Falls back to an empty list, which is also the right reading for a message whose last label
  // was removed.
  b.field("label_ids", &ModifyEmailResponse::label_ids)
      .default_factory(empty_list)
      .description("List of labels applied to the message.");
  b.field("snippet", &ModifyEmailResponse::snippet)
      .default_value("")
      .description("Snippet of the message.");
  b.field("size_estimate", &ModifyEmailResponse::size_estimate)
      .required()
      .description("Estimated size of the message.");
  b.field("history_id", &ModifyEmailResponse::history_id)
      .required()
      .description("History ID of the message.");
  b.field("internal_date", &ModifyEmailResponse::internal_date)
      .required()
      .description("Internal epoch date of the message.");
}

// There is no message left to return after a permanent deletion, so the answer is a confirmation
// text plus the id. Here message is that text, while in GetEmailResponse the same key holds the
// mail's details.
void DeleteEmailResponse::describe(rec::Binder<DeleteEmailResponse>& b) {
  b.name("DeleteEmailResponse").description("Google Mail delete_email Response.");
  b.field("message", &DeleteEmailResponse::message)
      .required()
      .description("Message indicating the email has been deleted permanently.");
  b.field("email_id", &DeleteEmailResponse::email_id)
      .required()
      .description("The ID of the email that was deleted permanently.");
}

// Uses the same keys as the delete answer, so callers can read both alike, but the id still refers
// to an existing message that can be taken out of trash.
void TrashEmailResponse::describe(rec::Binder<TrashEmailResponse>& b) {
  b.name("TrashEmailResponse").description("Google Mail trash_email Response.");
  b.field("message", &TrashEmailResponse::message)
      .required()
      .description("Message indicating the email has been moved to trash.");
  b.field("email_id", &TrashEmailResponse::email_id)
      .required()
      .description("The ID of the email that was moved to trash.");
}

}  // namespace kivo::google_mail::responses
