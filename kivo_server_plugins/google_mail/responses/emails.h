/*
 * Typed shapes of the answers that the message routes document. They nest by value:
 * GetEmailResponse holds an Emails, which holds a Payload, which holds Headers, a Body and Parts,
 * so each type has to be declared before the one that contains it. Each struct declares a static
 * describe that ties its members to a Binder. Plain members start empty or at 0, while
 * std::optional marks what may be absent.
 */
#pragma once
// The documented answers of the message routes (snake_case forms of Gmail's members).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace kivo::google_mail::responses {

struct SimpleEmailResponse : kivo::record::Model {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  static void describe(kivo::record::Binder<SimpleEmailResponse>& b);
};

struct Header : kivo::record::Model {
  std::string name;
  std::string value;
  static void describe(kivo::record::Binder<Header>& b);
};

struct Body : kivo::record::Model {
  std::int64_t size = 0;
  // Small content comes inline in data; a larger part may carry an attachment_id instead, for
  // fetching the bytes separately, so either can be absent.
  std::optional<std::string> data;
  std::optional<std::string> attachment_id;
  static void describe(kivo::record::Binder<Body>& b);
};

// Has no parts member of its own, so the typed tree ends one level below Payload.
struct Part : kivo::record::Model {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;
  static void describe(kivo::record::Binder<Part>& b);
};

struct Payload : kivo::record::Model {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;
  std::vector<Part> parts;
  static void describe(kivo::record::Binder<Payload>& b);
};

struct Emails : kivo::record::Model {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  Payload payload;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;
  static void describe(kivo::record::Binder<Emails>& b);
};

struct ListEmailsResponse : kivo::record::Model {
  std::vector<SimpleEmailResponse> messages;
  // Absent when there is no further page to ask for.
  std::optional<std::string> next_page_token;
  std::int64_t result_size_estimate = 0;
  static void describe(kivo::record::Binder<ListEmailsResponse>& b);
};

struct GetEmailResponse : kivo::record::Model {
  std::string id;
  Emails message;
  static void describe(kivo::record::Binder<GetEmailResponse>& b);
};

// The members of Emails without the payload, so a changed message is answered without its headers
// or body.
struct ModifyEmailResponse : kivo::record::Model {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;
  static void describe(kivo::record::Binder<ModifyEmailResponse>& b);
};

struct DeleteEmailResponse : kivo::record::Model {
  std::string message;
  std::string email_id;
  static void describe(kivo::record::Binder<DeleteEmailResponse>& b);
};

struct TrashEmailResponse : kivo::record::Model {
  std::string message;
  std::string email_id;
  static void describe(kivo::record::Binder<TrashEmailResponse>& b);
};

}  // namespace kivo::google_mail::responses
