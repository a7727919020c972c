#pragma once
// Gmail's own resources as the label, thread and auto-reply routes pass them on (their member
// names in snake_case), after Gmail's published description; members Gmail may leave out are
// optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/record/record.h"

namespace kivo::google_mail::responses {

struct GmailLabelColor {
  std::optional<std::string> text_color;
  std::optional<std::string> background_color;
  static void describe(kivo::record::Binder<GmailLabelColor>& b);
};

struct GmailLabel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> message_list_visibility;
  std::optional<std::string> label_list_visibility;
  std::optional<std::int64_t> messages_total;
  std::optional<std::int64_t> messages_unread;
  std::optional<std::int64_t> threads_total;
  std::optional<std::int64_t> threads_unread;
  std::optional<GmailLabelColor> color;
  static void describe(kivo::record::Binder<GmailLabel>& b);
};

struct GmailLabelList {
  std::vector<GmailLabel> labels;
  static void describe(kivo::record::Binder<GmailLabelList>& b);
};

// The answer of a deleted label (Gmail itself answers nothing).
struct LabelDeleted {
  std::string status;
  std::string message;
  static void describe(kivo::record::Binder<LabelDeleted>& b);
};

// A message of a thread: what every format carries, the rest as Gmail sent it.
struct GmailThreadMessage {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::vector<std::string>> label_ids;
  std::optional<std::string> snippet;
  std::optional<std::string> history_id;
  std::optional<std::string> internal_date;
  std::optional<std::int64_t> size_estimate;
  std::optional<boost::json::object> payload;
  std::optional<std::string> raw;
  static void describe(kivo::record::Binder<GmailThreadMessage>& b);
};

struct GmailThread {
  std::string id;
  std::optional<std::string> snippet;
  std::optional<std::string> history_id;
  std::optional<std::vector<GmailThreadMessage>> messages;
  static void describe(kivo::record::Binder<GmailThread>& b);
};

struct GmailThreadList {
  std::vector<GmailThread> threads;
  std::optional<std::string> next_page_token;
  std::optional<std::int64_t> result_size_estimate;
  static void describe(kivo::record::Binder<GmailThreadList>& b);
};

struct GmailVacationSettings {
  std::optional<bool> enable_auto_reply;
  std::optional<std::string> response_subject;
  std::optional<std::string> response_body_plain_text;
  std::optional<std::string> response_body_html;
  std::optional<bool> restrict_to_contacts;
  std::optional<bool> restrict_to_domain;
  boost::json::value start_time;
  boost::json::value end_time;
  static void describe(kivo::record::Binder<GmailVacationSettings>& b);
};

}  // namespace kivo::google_mail::responses
