/*
 * Reads and replaces the mailbox's vacation settings through the base class call, which adds the
 * user id.
 */
#include "kivo_server_plugins/google_mail/services/auto_reply.h"

namespace kivo::google_mail::services {

namespace json = boost::json;
namespace m = google_api::methods;

GoogleMailAutoReplyService::GoogleMailAutoReplyService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleMailServiceBase(credentials) {}

json::object GoogleMailAutoReplyService::get_auto_reply() const {
  return call(m::gmail_settings_get_vacation);
}

json::object GoogleMailAutoReplyService::set_auto_reply(const json::object& params) const {
  // The settings sit under "body", apart from the userId that call() adds beside it.
  return call(m::gmail_settings_update_vacation, {{"body", filter_none_params(params)}});
}

}  // namespace kivo::google_mail::services
