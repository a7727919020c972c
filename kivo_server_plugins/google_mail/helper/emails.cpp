/*
 * Carries out the message operations by turning request fields into Gmail parameters and handing
 * them to the mail service. Each operation runs inside guarded(), so a failure in building the
 * message or in the service call leaves under the same error prefix. Sending is the long path:
 * count the recipients, optionally look up the account's signature and add it to the body, fill
 * the message fields, encode them as "raw" and send. Reading can pass the answer through a body
 * decoder before returning it.
 */
#include "kivo_server_plugins/google_mail/helper/emails.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/google/response/answer.h"
#include "kivo_server_plugins/google_mail/helper/common.h"
#include "kivo_server_plugins/google_mail/helper/errors.h"
#include "kivo_server_plugins/google_mail/helper/params.h"
#include "kivo_server_plugins/google_mail/utils/email.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

// Lowers byte by byte, so the result has the same length as the input and an offset found in it is
// valid in the original. add_signature relies on this. The unsigned char parameter matters because
// std::tolower is undefined for negative char values, which UTF-8 bytes can be.
std::string lower_case(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Searches a lowered copy but cuts the original, so the body's own letter case survives. For
// "<p>Hi</p></BODY>" the tag is found at 9, and the result is "<p>Hi</p>", the insert, then
// "</BODY>".
std::string add_signature(const std::string& body, const std::string& signature) {
  const std::string folded = lower_case(body);
  const std::string insert = "<br><br>" + signature;
  // The order matters: placing the signature before </body> keeps it inside the visible part, and
  // </html> is tried only when no </body> exists.
  for (const char* tag : {"</body>", "</html>"}) {
    const auto at = folded.find(tag);
    if (at != std::string::npos) return body.substr(0, at) + insert + body.substr(at);
  }
  // The tags are matched without their closing bracket so that ones with attributes, such as <body
  // style="...">, count too. A fragment like "<p>Hi</p>" opens neither tag and is treated as plain
  // text, with newlines instead of <br>.
  if (folded.find("<html") != std::string::npos || folded.find("<body") != std::string::npos)
    return body + insert;
  return body + "\n\n" + signature;
}

std::string get_user_signature(services::GoogleMailEmailsService& service,
                               const std::string& user_email) {
  // The whole lookup is inside the try, so a failed call and an answer of an unexpected shape
  // (as_array or as_object throwing) both end in an empty signature instead of stopping the mail.
  try {
    const json::object answer = service.list_send_as();
    const auto* aliases = answer.if_contains("sendAs");
    if (aliases == nullptr) return {};
    for (const auto& alias_value : aliases->as_array()) {
      const auto& alias = alias_value.as_object();
      const auto* is_default = alias.if_contains("isDefault");
      const auto* email = alias.if_contains("sendAsEmail");
      // Either test is enough and the list order decides: an alias matching the address wins over
      // a default alias that comes later.
      const bool chosen = (is_default && is_default->is_bool() && is_default->as_bool()) ||
                          (email && email->is_string() && email->as_string() == user_email);
      if (!chosen) continue;
      const auto* signature = alias.if_contains("signature");
      if (signature && signature->is_string()) return std::string(signature->as_string());
      // The first chosen alias ends the search even when it has no signature text; later aliases
      // are not tried.
      return {};
    }
  } catch (const std::exception&) {
    // The mail goes out without a signature.
  }
  return {};
}

json::object send_email(const requests::CreateEmailsRequest& request,
                        services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] {
    // Counted before any service call, so a refused recipient list costs no request to Gmail.
    utils::check_recipient_count({request.mail_to.size(), utils::list_size(request.mail_cc),
                                  utils::list_size(request.mail_bcc)});
    std::optional<std::string> body = request.mail_body;
    if (request.include_signature.value_or(false)) {
      // Unlike the signature lookup, this call has no catch of its own, so a failing profile
      // request fails the whole send.
      const std::string address =
          kivo::google::response::text_of_answer(service.get_profile(), "emailAddress");
      const std::string signature = get_user_signature(service, address);
      if (!signature.empty()) {
        // A missing body is an error only when there is a signature to add. With no signature
        // found, the empty optional goes on to the message as it is.
        if (!body) throw std::invalid_argument("There is no mail_body to add the signature to");
        body = add_signature(*body, signature);
      }
    }
    utils::EmailMessageFields fields;
    fields.mail_to = utils::convert_email_to_str("mail_to", request.mail_to);
    fields.mail_cc = utils::convert_email_to_str("mail_cc", request.mail_cc);
    fields.mail_bcc = utils::convert_email_to_str("mail_bcc", request.mail_bcc);
    // An absent or empty sender becomes "me".
    fields.mail_from =
        request.mail_from && !request.mail_from->empty() ? *request.mail_from : std::string("me");
    fields.mail_subject = request.mail_subject;
    fields.mail_body = std::move(body);
    fields.mail_attachments = request.mail_attachments;
    fields.in_reply_to = request.in_reply_to;
    fields.references = request.references;
    json::object params;
    params["raw"] = utils::raw_member(utils::set_email_message(fields));
    if (request.thread_id && !request.thread_id->empty()) params["threadId"] = *request.thread_id;
    return service.send_email(std::move(params));
  });
}

json::object list_emails(const requests::ListEmailsRequest& request,
                         services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] {
    // q is a string even when no query was given, "" instead of null, unlike the other parameters
    // here.
    const std::string q =
        request.query ? std::string(kivo::common::unicode_strip(*request.query)) : std::string();
    const json::object params{{"includeSpamTrash", param(request.include_spam_trash)},
                              {"labelIds", param(request.label_ids)},
                              {"maxResults", param(request.max_results)},
                              {"pageToken", param(request.page_token)},
                              {"q", q}};
    return service.list_emails(params);
  });
}

json::object get_email_details(const requests::GetEmailDetailsRequest& request,
                               services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] {
    const json::object params{{"format", param(request.format)},
                              {"metadataHeaders", param(request.metadata_headers)}};
    json::object answer = service.get_email_details(request.email_id, params);
    // Decoding happens only on an explicit true; an absent flag counts as false, and an empty
    // answer is returned untouched.
    if (request.decode.value_or(false) && !answer.empty()) return decode_email_body(answer);
    return answer;
  });
}

json::object modify_email(const requests::ModifyEmailRequest& request,
                          services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] {
    const json::object params{{"addLabelIds", param(request.add_labels)},
                              {"removeLabelIds", param(request.remove_labels)}};
    return service.modify_email(request.email_id, params);
  });
}

json::object delete_email(const requests::DeleteEmailRequest& request,
                          services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.delete_email(request.email_id); });
}

json::object trash_email(const requests::TrashEmailRequest& request,
                         services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.trash_email(request.email_id); });
}

json::object untrash_email(const requests::UntrashEmailRequest& request,
                           services::GoogleMailEmailsService& service) {
  return guarded(ERROR_PREFIX, [&] { return service.untrash_email(request.email_id); });
}

}  // namespace kivo::google_mail::helper
