/*
 * Declares the draft answers on top of the message models. Creating, listing and modifying carry
 * the short SimpleEmailResponse, and reading one draft carries the full Emails.
 */
#pragma once
// The documented answers of the draft routes.
#include <string>
#include <vector>

#include "kivo_server_plugins/google_mail/responses/emails.h"

namespace kivo::google_mail::responses {

struct DraftResponse : kivo::record::Model {
  std::string id;
  SimpleEmailResponse message;
  static void describe(kivo::record::Binder<DraftResponse>& b);
};

struct ListDraftResponse : kivo::record::Model {
  // Reuses the create answer as the item type, so a field added to DraftResponse also appears in
  // each listed draft.
  std::vector<DraftResponse> drafts;
  static void describe(kivo::record::Binder<ListDraftResponse>& b);
};

struct SendDraftResponse : kivo::record::Model {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  static void describe(kivo::record::Binder<SendDraftResponse>& b);
};

struct GetDraftResponse : kivo::record::Model {
  std::string id;
  Emails message;
  static void describe(kivo::record::Binder<GetDraftResponse>& b);
};

struct ModifyDraftResponse : kivo::record::Model {
  std::string id;
  SimpleEmailResponse message;
  static void describe(kivo::record::Binder<ModifyDraftResponse>& b);
};

}  // namespace kivo::google_mail::responses
