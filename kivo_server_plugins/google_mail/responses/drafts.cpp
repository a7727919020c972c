/*
 * Describes the answers of the draft routes. Identifiers and nested messages are required, while
 * the lists have a factory that yields an empty array, so an answer without them still reads as a
 * list. Nested models such as the message keep their own describe, and these entries just bind the
 * member that holds them.
 */
#include "kivo_server_plugins/google_mail/responses/drafts.h"

#include <boost/json/array.hpp>

namespace kivo::google_mail::responses {

namespace rec = kivo::record;

void DraftResponse::describe(rec::Binder<DraftResponse>& b) {
  b.name("DraftResponse").description("Google Mail create_draft Response.");
  b.field("id", &DraftResponse::id).required().description("The ID of the draft.");
  b.field("message", &DraftResponse::message)
      .required()
      .description("The message object containing details of the draft.");
}

void ListDraftResponse::describe(rec::Binder<ListDraftResponse>& b) {
  b.name("ListDraftResponse").description("Google Mail list_drafts Response.");
  // The lambda builds a json::value explicitly, which makes that its return type instead of
  // json::array. With no drafts the field defaults to [] and not to null.
  b.field("drafts", &ListDraftResponse::drafts)
      .default_factory([] { return boost::json::value(boost::json::array()); })
      .description("List of drafts.");
}

// Sending turns the draft into a message, so id is the message's identifier here, unlike in the
// other draft answers where it names the draft.
void SendDraftResponse::describe(rec::Binder<SendDraftResponse>& b) {
  b.name("SendDraftResponse").description("Google Mail send_draft Response.");
  b.field("id", &SendDraftResponse::id).required().description("The ID of the message.");
  b.field("thread_id", &SendDraftResponse::thread_id)
      .required()
      .description("The ID of the thread the message belongs to.");
  b.field("label_ids", &SendDraftResponse::label_ids)
      .default_factory([] { return boost::json::value(boost::json::array()); })
      .description("List of labels applied to the message.");
}

// Has the same two keys as the create answer, but its message is the detailed Emails model with
// payload and headers.
void GetDraftResponse::describe(rec::Binder<GetDraftResponse>& b) {
  b.name("GetDraftResponse").description("Google Mail get_draft Response.");
  b.field("id", &GetDraftResponse::id).required().description("The ID of the draft.");
  b.field("message", &GetDraftResponse::message).required().description("Details of the draft.");
}

void ModifyDraftResponse::describe(rec::Binder<ModifyDraftResponse>& b) {
  b.name("ModifyDraftResponse").description("Google Mail modify_draft Response.");
  b.field("id", &ModifyDraftResponse::id).required().description("The ID of the draft.");
  b.field("message", &ModifyDraftResponse::message)
      .required()
      .description("The message object containing details of the modified draft.");
}

}  // namespace kivo::google_mail::responses
