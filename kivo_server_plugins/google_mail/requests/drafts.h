#pragma once
// Bodies of the draft routes, and the message fields shared with sending.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_mail::requests {

using kivo::handler::InputFile;

// What the message builder accepts as one address, as schema keywords (it checks them itself).
kivo::record::Constraints address_schema();

struct BaseEmailRequest : kivo::handler::BaseRequestModel {
  std::optional<std::vector<std::string>> mail_cc;
  std::optional<std::vector<std::string>> mail_bcc;
  std::optional<std::string> mail_from;
  std::optional<std::string> mail_subject;
  std::optional<std::string> mail_body;
  std::optional<std::vector<InputFile>> mail_attachments;

  static void describe(kivo::record::Binder<BaseEmailRequest>& b);
};

struct CreateDraftRequest : BaseEmailRequest {
  std::optional<std::vector<std::string>> mail_to;
  static void describe(kivo::record::Binder<CreateDraftRequest>& b);
};

struct ModifyDraftRequest : BaseEmailRequest {
  std::string draft_id;
  std::optional<std::vector<std::string>> mail_to;
  static void describe(kivo::record::Binder<ModifyDraftRequest>& b);
};

struct GetDraftRequest : kivo::handler::BaseRequestModel {
  std::string draft_id;
  std::optional<std::string> format;  // "full", "raw", "metadata", "minimal"
  std::optional<bool> decode;
  static void describe(kivo::record::Binder<GetDraftRequest>& b);
};

struct ListDraftRequest : kivo::handler::BaseRequestModel {
  std::optional<bool> include_spam_trash;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  static void describe(kivo::record::Binder<ListDraftRequest>& b);
};

struct SendDraftRequest : kivo::handler::BaseRequestModel {
  std::string draft_id;
  static void describe(kivo::record::Binder<SendDraftRequest>& b);
};

// The choices of a `format` field, null admitted.
kivo::record::Type format_choices(const std::vector<std::string>& choices);

}  // namespace kivo::google_mail::requests
