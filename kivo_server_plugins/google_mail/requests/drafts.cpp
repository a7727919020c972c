/*
 * Describes the draft request bodies to the record binder, so that keys, types, defaults and help
 * text sit in one place per model. Each describe first inherits its parent's description, then
 * binds its own members by key and member pointer. The message fields live in BaseEmailRequest and
 * reach the create and modify models through inherit. address_schema and format_choices are the
 * shared helpers: the first constrains each item of an address list, the second narrows a format
 * string to a fixed set.
 */
#include "kivo_server_plugins/google_mail/requests/drafts.h"

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google_mail/utils/email.h"

namespace kivo::google_mail::requests {

namespace rec = kivo::record;

// Starts with a newline and indentation because it is glued onto the end of a field's first
// sentence. It is a plain char pointer, so one operand of each join has to be a std::string; two
// literals cannot be added.
constexpr const char* EACH_VALID_ADDRESS =
    "\n            Each item must be a string containing a valid email address.";

// Turns the choices into a literal type and wraps it in optional so that null passes too. Given
// "full" and "minimal", the field admits "full", "minimal" or null and no other string.
rec::Type format_choices(const std::vector<std::string>& choices) {
  boost::json::array values;
  // Each string is copied into the JSON array, so the resulting type does not depend on the
  // caller's temporary vector.
  for (const auto& c : choices) values.emplace_back(c);
  return rec::type::optional(rec::type::literals(std::move(values)));
}

rec::Constraints address_schema() {
  // EMAIL_REGEX with the lengths the builder allows: local part, labels, the whole address.
  rec::Constraints c;
  c.annotations["pattern"] =
      "^[a-zA-Z0-9_.+-]{1,64}@[a-zA-Z0-9-]{1,63}(\\.[a-zA-Z0-9-]{1,63})*\\.[a-zA-Z]{2,63}$";
  // The pattern bounds each piece but lets the middle group repeat without limit, so the total
  // length needs its own keyword.
  c.annotations["maxLength"] = utils::MAX_ADDRESS_LENGTH;
  return c;
}

void BaseEmailRequest::describe(rec::Binder<BaseEmailRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("BaseEmailRequest")
      .description("Base request model for email drafts.");
  // The constraints go through items, so they apply to each address and not to the list itself.
  // The list may be absent, and no minimum length is set for it.
  b.field("mail_cc", &BaseEmailRequest::mail_cc)
      .items(address_schema())
      .description(std::string("A list of email addresses (carbon copy).") + EACH_VALID_ADDRESS);
  b.field("mail_bcc", &BaseEmailRequest::mail_bcc)
      .items(address_schema())
      .description(std::string("A list of email addresses (blind carbon copy).") +
                   EACH_VALID_ADDRESS);
  b.field("mail_from", &BaseEmailRequest::mail_from)
      .description(
          "Sender email address. If provided, has to be a valid email address. You can use "
          "aliases.");
  b.field("mail_subject", &BaseEmailRequest::mail_subject).description("Subject of the email.");
  b.field("mail_body", &BaseEmailRequest::mail_body)
      .description("Body of the email. Can be plain text or HTML.");
  b.field("mail_attachments", &BaseEmailRequest::mail_attachments)
      .description(
          "List of files to attach to the email. Each file should be an InputFile object.");
}

// Recipients are optional here because a draft can be saved before it is addressed; the model for
// sending directly asks for at least one.
void CreateDraftRequest::describe(rec::Binder<CreateDraftRequest>& b) {
  b.inherit<BaseEmailRequest>()
      .name("CreateDraftRequest")
      .description("Create draft request model.");
  b.field("mail_to", &CreateDraftRequest::mail_to)
      .items(address_schema())
      .description(std::string("A list of recipient email addresses (TO field).") +
                   EACH_VALID_ADDRESS);
}

// Binds mail_to again because it belongs to the create and modify structs separately and not to
// their common base.
void ModifyDraftRequest::describe(rec::Binder<ModifyDraftRequest>& b) {
  b.inherit<BaseEmailRequest>()
      .name("ModifyDraftRequest")
      .description("Update draft request model.");
  b.field("draft_id", &ModifyDraftRequest::draft_id).description("ID of the draft to update.");
  b.field("mail_to", &ModifyDraftRequest::mail_to)
      .items(address_schema())
      .description(std::string("A list of recipient email addresses (TO field).") +
                   EACH_VALID_ADDRESS);
}

void GetDraftRequest::describe(rec::Binder<GetDraftRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetDraftRequest")
      .description("Get draft request model.");
  b.field("draft_id", &GetDraftRequest::draft_id).description("ID of the draft to retrieve.");
  // The member is an optional string, which by itself would admit any text, so type replaces it
  // with the four choices. The default has to stay one of them.
  b.field("format", &GetDraftRequest::format)
      .type(format_choices({"full", "raw", "metadata", "minimal"}))
      .default_value("full")
      .description("Format of the draft. Can be 'full', 'raw', 'metadata', or 'minimal'.");
  b.field("decode", &GetDraftRequest::decode)
      .default_value(false)
      .description(
          "Decode the draft body.             If set to True, the draft body will be decoded from "
          "base64url encoding,                 you will get the draft body as a string.");
}

// The two fields with defaults, include_spam_trash and query, have a defined value when omitted;
// max_results and page_token have no default declared and stay optional.
void ListDraftRequest::describe(rec::Binder<ListDraftRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("ListDraftRequest")
      .description("List drafts request model.");
  b.field("include_spam_trash", &ListDraftRequest::include_spam_trash)
      .default_value(false)
      .description("Include drafts in spam and trash.");
  b.field("max_results", &ListDraftRequest::max_results)
      .description("Maximum number of drafts to return.");
  b.field("page_token", &ListDraftRequest::page_token)
      .description("Token to retrieve the next page of results.");
  b.field("query", &ListDraftRequest::query)
      .default_value("")
      .description("Search query to filter drafts. Can be a string or a list of strings.");
}

void SendDraftRequest::describe(rec::Binder<SendDraftRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SendDraftRequest")
      .description("Send draft request model.");
  b.field("draft_id", &SendDraftRequest::draft_id).description("ID of the draft to send.");
}

}  // namespace kivo::google_mail::requests
