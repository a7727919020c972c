/*
 * Describes Gmail's label, thread and auto-reply resources to the record layer: field names, which
 * fields must be present, and what stands in for an absent one. An ID is required wherever a
 * resource has one, optional members default to null, and the two list answers default to an empty
 * array. The records nest, so GmailLabelList builds on GmailLabel and GmailLabelColor, and
 * GmailThreadList on GmailThread and GmailThreadMessage. Route declarations name these types as
 * their result type, as the auto-reply routes do with GmailVacationSettings.
 */
#include "kivo_server_plugins/google_mail/responses/resources.h"

#include <boost/json/array.hpp>

namespace kivo::google_mail::responses {

namespace json = boost::json;

// Both colors are optional on their own, so a color record may carry one, both or neither.
void GmailLabelColor::describe(kivo::record::Binder<GmailLabelColor>& b) {
  b.name("GmailLabelColor").description("The color of a label.");
  b.field("text_color", &GmailLabelColor::text_color)
      .default_value(nullptr)
      .description("The text color, as #RRGGBB");
  b.field("background_color", &GmailLabelColor::background_color)
      .default_value(nullptr)
      .description("The background color, as #RRGGBB");
}

// Apart from the ID, a label may come with nothing else. Null has to stay distinct from a value
// here: messages_total null means that no count was given, while 0 means that the label has no
// messages.
void GmailLabel::describe(kivo::record::Binder<GmailLabel>& b) {
  b.name("GmailLabel").description("A Gmail label.");
  b.field("id", &GmailLabel::id).required().description("The label's ID");
  b.field("name", &GmailLabel::name).default_value(nullptr).description("The display name");
  b.field("type", &GmailLabel::type).default_value(nullptr).description("system or user");
  b.field("message_list_visibility", &GmailLabel::message_list_visibility)
      .default_value(nullptr)
      .description("show or hide in the message list");
  b.field("label_list_visibility", &GmailLabel::label_list_visibility)
      .default_value(nullptr)
      .description("labelShow, labelShowIfUnread or labelHide");
  b.field("messages_total", &GmailLabel::messages_total)
      .default_value(nullptr)
      .description("Messages with the label");
  b.field("messages_unread", &GmailLabel::messages_unread)
      .default_value(nullptr)
      .description("Unread messages with the label");
  b.field("threads_total", &GmailLabel::threads_total)
      .default_value(nullptr)
      .description("Threads with the label");
  b.field("threads_unread", &GmailLabel::threads_unread)
      .default_value(nullptr)
      .description("Unread threads with the label");
  // A nested record: null stands for a label without color information, which differs from a color
  // record whose two members are null.
  b.field("color", &GmailLabel::color).default_value(nullptr).description("The label's color");
}

void GmailLabelList::describe(kivo::record::Binder<GmailLabelList>& b) {
  b.name("GmailLabelList").description("The labels of the mailbox.");
  // The member is a plain vector and not an optional, so its default must be an array and not
  // null. The factory makes a new empty array each time it is called.
  b.field("labels", &GmailLabelList::labels)
      .default_factory([] { return json::array(); })
      .description("Every label");
}

// Neither field has a default, so the code that builds this answer has to supply both texts
// itself.
void LabelDeleted::describe(kivo::record::Binder<LabelDeleted>& b) {
  b.name("LabelDeleted").description("The label was deleted.");
  b.field("status", &LabelDeleted::status).required().description("success");
  b.field("message", &LabelDeleted::message).required().description("Which label went");
}

// Which fields are filled depends on the format asked of Gmail, so everything but the ID may be
// null. The full format fills payload, the raw format fills raw, and the minimal format fills
// neither.
void GmailThreadMessage::describe(kivo::record::Binder<GmailThreadMessage>& b) {
  using M = GmailThreadMessage;
  b.name("GmailThreadMessage").description("A message of a thread.");
  b.field("id", &M::id).required().description("The message's ID");
  b.field("thread_id", &M::thread_id).default_value(nullptr).description("Its thread's ID");
  b.field("label_ids", &M::label_ids).default_value(nullptr).description("Its labels");
  b.field("snippet", &M::snippet).default_value(nullptr).description("A short part of the text");
  b.field("history_id", &M::history_id).default_value(nullptr).description("Its last change");
  b.field("internal_date", &M::internal_date)
      .default_value(nullptr)
      .description("When Gmail received it, milliseconds since 1970 as text");
  b.field("size_estimate", &M::size_estimate).default_value(nullptr).description("Bytes");
  // Bound to a free-form JSON object, so the nested headers and parts are not checked against
  // Header, Body or Part of the message answers.
  b.field("payload", &M::payload)
      .default_value(nullptr)
      .description("The parsed message: headers, body and parts");
  b.field("raw", &M::raw).default_value(nullptr).description("The whole message, raw format");
}

void GmailThread::describe(kivo::record::Binder<GmailThread>& b) {
  b.name("GmailThread").description("A Gmail thread.");
  b.field("id", &GmailThread::id).required().description("The thread's ID");
  b.field("snippet", &GmailThread::snippet).default_value(nullptr).description("A short part");
  b.field("history_id", &GmailThread::history_id)
      .default_value(nullptr)
      .description("The thread's last change");
  // Null by default, not an empty array: a thread inside a list page comes without its messages,
  // and null keeps that apart from a thread whose message list is empty.
  b.field("messages", &GmailThread::messages)
      .default_value(nullptr)
      .description("The thread's messages");
}

void GmailThreadList::describe(kivo::record::Binder<GmailThreadList>& b) {
  b.name("GmailThreadList").description("One page of threads.");
  b.field("threads", &GmailThreadList::threads)
      .default_factory([] { return json::array(); })
      .description("The threads of the page");
  // Null marks the last page; otherwise the token goes into the request for the next one.
  b.field("next_page_token", &GmailThreadList::next_page_token)
      .default_value(nullptr)
      .description("The next page's token");
  // An estimate by Gmail, so do not use it to decide whether another page follows; next_page_token
  // tells that.
  b.field("result_size_estimate", &GmailThreadList::result_size_estimate)
      .default_value(nullptr)
      .description("Estimated number of results");
}

// Every setting may be null, so a switch such as enable_auto_reply has three states: true, false
// and not given.
void GmailVacationSettings::describe(kivo::record::Binder<GmailVacationSettings>& b) {
  using V = GmailVacationSettings;
  // Milliseconds since 1970: Gmail writes its 64-bit integers as text.
  const json::object millis{
      {"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "integer"}},
                            json::object{{"type", "null"}}}}};
  b.name("GmailVacationSettings").description("The auto reply (vacation responder).");
  b.field("enable_auto_reply", &V::enable_auto_reply)
      .default_value(nullptr)
      .description("Whether it answers");
  b.field("response_subject", &V::response_subject)
      .default_value(nullptr)
      .description("The subject of the answer");
  b.field("response_body_plain_text", &V::response_body_plain_text)
      .default_value(nullptr)
      .description("The answer as text");
  b.field("response_body_html", &V::response_body_html)
      .default_value(nullptr)
      .description("The answer as HTML");
  b.field("restrict_to_contacts", &V::restrict_to_contacts)
      .default_value(nullptr)
      .description("Only the user's contacts get it");
  b.field("restrict_to_domain", &V::restrict_to_domain)
      .default_value(nullptr)
      .description("Only senders of the user's domain get it");
  // The member is a raw JSON value, whose C++ type says nothing about what it may hold. The extra
  // schema fills that gap: "1700000000000", 1700000000000 and null all fit it, while an object or
  // a boolean does not. end_time shares the same schema.
  b.field("start_time", &V::start_time)
      .default_value(nullptr)
      .schema_extra(millis)
      .description("From, milliseconds since 1970");
  b.field("end_time", &V::end_time)
      .default_value(nullptr)
      .schema_extra(millis)
      .description("Until, milliseconds since 1970");
}

}  // namespace kivo::google_mail::responses
