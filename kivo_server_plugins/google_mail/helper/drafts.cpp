/*
 * Carries out the draft operations by translating requests into calls on the drafts service.
 * Creating and modifying share one builder that checks the request, composes the e-mail and wraps
 * it as a raw message, and both run inside the error guard. Listing, sending and getting pass
 * their parameters on without that guard, and getting can also decode the answer.
 */
#include "kivo_server_plugins/google_mail/helper/drafts.h"

#include <stdexcept>

#include "kivo_server_plugins/google/response/answer.h"
#include "kivo_server_plugins/google_mail/helper/common.h"
#include "kivo_server_plugins/google_mail/helper/errors.h"
#include "kivo_server_plugins/google_mail/helper/params.h"
#include "kivo_server_plugins/google_mail/utils/email.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

// {"message": {"raw": ...}} of the draft the request describes; the sender is the account.
json::object draft_body(const requests::BaseEmailRequest& request,
                        const std::optional<std::vector<std::string>>& mail_to,
                        services::GoogleMailDraftsService& service) {
  // The local checks come first, so a request without content or with too many recipients fails
  // before the profile is asked for.
  if (!_check_required(request, mail_to)) throw std::invalid_argument(DRAFT_FIELD_REQUIRED);
  utils::EmailMessageFields fields;
  // Counts all three lists together, while they are still lists; the conversions below turn each
  // into one text.
  utils::check_recipient_count({utils::list_size(mail_to), utils::list_size(request.mail_cc),
                                utils::list_size(request.mail_bcc)});
  fields.mail_to = utils::convert_email_to_str("mail_to", mail_to);
  fields.mail_cc = utils::convert_email_to_str("mail_cc", request.mail_cc);
  fields.mail_bcc = utils::convert_email_to_str("mail_bcc", request.mail_bcc);
  // The sender comes from the account's profile, so the request cannot choose another address.
  fields.mail_from = kivo::google::response::text_of_answer(service.get_profile(), "emailAddress");
  // An absent subject or body becomes empty text, so a draft with only a recipient can still be
  // composed.
  fields.mail_subject = request.mail_subject.value_or("");
  fields.mail_body = request.mail_body.value_or("");
  fields.mail_attachments = request.mail_attachments;
  json::object message;
  message["raw"] = utils::raw_member(utils::set_email_message(fields));
  json::object body;
  body["message"] = std::move(message);
  return body;
}

}  // namespace

bool _check_required(const requests::BaseEmailRequest& request,
                     const std::optional<std::vector<std::string>>& mail_to) {
  // One non-empty field of the three is enough. Cc, Bcc and attachments do not count, so a request
  // with only those is refused.
  return (mail_to && !mail_to->empty()) ||
         (request.mail_subject && !request.mail_subject->empty()) ||
         (request.mail_body && !request.mail_body->empty());
}

json::object create_draft(const requests::CreateDraftRequest& request,
                          services::GoogleMailDraftsService& service) {
  // The body is built inside the guarded call, so exceptions from its checks and from the profile
  // lookup pass through the guard as well as those from create_draft.
  return guarded(ERROR_PREFIX, [&] {
    return service.create_draft(draft_body(request, request.mail_to, service));
  });
}

json::object modify_draft(const requests::ModifyDraftRequest& request,
                          services::GoogleMailDraftsService& service) {
  return guarded(ERROR_PREFIX, [&] {
    // The message is composed from this request alone and nothing is read from the stored draft,
    // so a caller must send every field that should remain.
    return service.modify_draft(request.draft_id, draft_body(request, request.mail_to, service));
  });
}

json::object list_drafts(const requests::ListDraftRequest& request,
                         services::GoogleMailDraftsService& service) {
  return service.list_drafts({{"includeSpamTrash", param(request.include_spam_trash)},
                              {"maxResults", param(request.max_results)},
                              {"pageToken", param(request.page_token)},
                              {"q", param(request.query)}});
}

json::object send_draft(const requests::SendDraftRequest& request,
                        services::GoogleMailDraftsService& service) {
  return service.send_draft({{"id", request.draft_id}});
}

json::object get_draft(const requests::GetDraftRequest& request,
                       services::GoogleMailDraftsService& service) {
  json::object answer =
      service.get_draft({{"id", request.draft_id}, {"format", param(request.format)}});
  // Decoding happens only on request and works on a copy. It runs outside the guard, so the
  // std::invalid_argument for a non-ASCII character in an encoded value reaches the caller
  // directly.
  if (request.decode.value_or(false) && !answer.empty()) return decode_email_body(answer);
  return answer;
}

}  // namespace kivo::google_mail::helper
