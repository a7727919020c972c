/*
 * Describes the body of the auto-reply settings request to the record binder: each JSON name is
 * tied to a struct member, with a help text and, where needed, a default or format. Nothing is
 * converted or checked against another field here; rules such as the start preceding the end
 * appear only as help text.
 */
#include "kivo_server_plugins/google_mail/requests/auto_reply.h"

namespace kivo::google_mail::requests {

namespace rec = kivo::record;

// The JSON name and the member pointer are given separately, so renaming a member leaves the
// request format alone, while changing the string breaks callers. Adjacent literals are joined
// with nothing between them, so the space at the end of a piece is needed, and runs of spaces
// inside are part of the text.
void SetAutoReplySettingsRequest::describe(rec::Binder<SetAutoReplySettingsRequest>& b) {
  using R = SetAutoReplySettingsRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SetAutoReplySettingsRequest")
      .description("Set Auto Reply Settings request model.");
  // Defaults to false, so a request that leaves the flag out describes auto-reply as switched off.
  b.field("enable_auto_reply", &R::enable_auto_reply)
      .default_value(false)
      .description(
          "True or False.             Flag that determines whether the auto-reply feature is "
          "enabled or disabled.             If this is set to False, the auto-reply feature will "
          "be disabled and no auto-replies will be sent.");
  // The subject and both body fields get no default here, unlike the three flags.
  b.field("response_subject", &R::response_subject)
      .description(
          "Optional text to prepend to the subject line in vacation responses. <br>             "
          "In order to enable auto-replies, either the response subject or the response body "
          "must be nonempty.");
  b.field("response_body", &R::response_body).description("Response body in plain text format.");
  b.field("response_body_html", &R::response_body_html)
      .description(
          "Response body in HTML format.             Gmail will sanitize the HTML before storing "
          "it.             If both `response_body_plain_text` and `response_body_html` are "
          "specified,             `response_body_html` will be used.");
  b.field("restrict_to_contacts", &R::restrict_to_contacts)
      .default_value(false)
      .description(
          "True or False.             Flag that determines whether responses are sent to "
          "recipients who are not in the user's list of contacts.");
  b.field("restrict_to_domain", &R::restrict_to_domain)
      .default_value(false)
      .description(
          "True or False.             Flag that determines whether responses are sent to "
          "recipients who are outside of the user's domain.             This feature is only "
          "available for Google Workspace users.");
  // Both dates are declared with the "date" format, a calendar day such as 2023-05-15, although
  // the help text also speaks of milliseconds.
  b.field("start_time", &R::start_time)
      .format("date")
      .description(
          "String format (yyyy-mm-dd) timestamp in milliseconds.\n             An optional start "
          "time for sending auto-replies (epoch ms).             When this is specified, Gmail "
          "will automatically reply only to             messages that it receives after the "
          "start time.             If both `startTime` and `endTime` are specified, `startTime` "
          "must precede `endTime`.");
  b.field("end_time", &R::end_time)
      .format("date")
      .description(
          "String format (yyyy-mm-dd) timestamp in milliseconds.\n             An optional end "
          "time for sending auto-replies (epoch ms).             When this is specified, Gmail "
          "will automatically reply only to             messages that it receives before the "
          "end time.             If both `startTime` and `endTime` are specified, `startTime` "
          "must precede `endTime`.             Note that when an `endTime` is input, it is "
          "interpreted as one day earlier than the provided date.             For example, if "
          "`endTime` is set to '2023-05-15', the auto-replies will cease on '2023-05-14'.");
}

}  // namespace kivo::google_mail::requests
