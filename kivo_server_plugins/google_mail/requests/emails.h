/*
 * Declares the bodies of the message routes. Plain std::string members are values the request
 * cannot do without, and std::optional members may be absent or null. Each struct pairs its
 * members with a static describe, whose binder is typed on that same struct, so a new member needs
 * a matching field entry there to become part of the described model.
 */
#pragma once
// Bodies of the message routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/google_mail/requests/drafts.h"

namespace kivo::google_mail::requests {

// Extends the message fields that drafts also use, so a change to BaseEmailRequest reaches sending
// as well.
struct CreateEmailsRequest : BaseEmailRequest {
  // Not optional, unlike mail_to in the draft models, because a message that is sent at once needs
  // a recipient.
  std::vector<std::string> mail_to;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> thread_id;
  std::optional<bool> include_signature;
  static void describe(kivo::record::Binder<CreateEmailsRequest>& b);
};

struct ListEmailsRequest : kivo::handler::BaseRequestModel {
  std::optional<bool> include_spam_trash;
  std::optional<std::string> label_ids;  // one label id
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  static void describe(kivo::record::Binder<ListEmailsRequest>& b);
};

struct GetEmailDetailsRequest : kivo::handler::BaseRequestModel {
  std::string email_id;
  // Held as a plain optional string; the permitted values are attached in describe and not by this
  // type.
  std::optional<std::string> format;
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode;
  static void describe(kivo::record::Binder<GetEmailDetailsRequest>& b);
};

struct ModifyEmailRequest : kivo::handler::BaseRequestModel {
  std::string email_id;
  // Separate from remove_labels so that adding and removing can be combined in one request, or
  // either left out.
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;
  static void describe(kivo::record::Binder<ModifyEmailRequest>& b);
};

struct DeleteEmailRequest : kivo::handler::BaseRequestModel {
  std::string email_id;
  static void describe(kivo::record::Binder<DeleteEmailRequest>& b);
};

struct TrashEmailRequest : kivo::handler::BaseRequestModel {
  std::string email_id;
  static void describe(kivo::record::Binder<TrashEmailRequest>& b);
};

struct UntrashEmailRequest : kivo::handler::BaseRequestModel {
  std::string email_id;
  static void describe(kivo::record::Binder<UntrashEmailRequest>& b);
};

}  // namespace kivo::google_mail::requests
