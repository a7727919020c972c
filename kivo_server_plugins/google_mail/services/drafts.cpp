/*
 * Maps draft operations onto Gmail calls. Creating and updating strip top-level nulls from the
 * body, listing strips them from the query, and sending passes its body as given.
 */
#include "kivo_server_plugins/google_mail/services/drafts.h"

namespace kivo::google_mail::services {

namespace json = boost::json;
namespace m = google_api::methods;

GoogleMailDraftsService::GoogleMailDraftsService(
    const kivo::auth::AuthenticationScheme& credentials,
    std::shared_ptr<GoogleMailAttachmentsService> attachment_service)
    : GoogleMailServiceBase(credentials), attachments_service(std::move(attachment_service)) {}

json::object GoogleMailDraftsService::create_draft(json::object params) const {
  return call(m::gmail_drafts_create, body_without_nulls(std::move(params)));
}

json::object GoogleMailDraftsService::get_draft(const json::object& params) const {
  json::object rest = params;
  json::object fixed;
  // The id moves to the fixed arguments and must leave rest, because call_with_query refuses a
  // name present in both. Without an id the call goes ahead with no id added.
  if (auto* id = rest.if_contains("id")) {
    fixed["id"] = *id;
    rest.erase("id");
  }
  return call_with_query(m::gmail_drafts_get, rest, std::move(fixed));
}

json::object GoogleMailDraftsService::modify_draft(const std::string& id,
                                                   json::object params) const {
  json::object args = body_without_nulls(std::move(params));
  // Added after wrapping, so it stands beside the body: id "r1" with {"message": {...}} gives
  // {"body": {"message": {...}}, "id": "r1"}.
  args["id"] = id;
  return call(m::gmail_drafts_update, std::move(args));
}

json::object GoogleMailDraftsService::list_drafts(const json::object& params) const {
  return call_with_query(m::gmail_drafts_list, filter_none_params(params));
}

json::object GoogleMailDraftsService::send_draft(const json::object& params) const {
  return call(m::gmail_drafts_send, {{"body", params}});
}

json::object GoogleMailDraftsService::get_profile() const {
  return call(m::gmail_users_get_profile);
}

}  // namespace kivo::google_mail::services
