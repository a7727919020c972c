/*
 * Reads and changes the mailbox's vacation responder through two POST routes. Each handler
 * resolves the caller's credentials from the headers and builds a service for that one request.
 * Reading returns the service's answer directly, while changing goes through
 * helper::set_auto_reply, which gets both the request and the service.
 */
#include "kivo_server_plugins/google_mail/routes/auto_reply.h"

#include "kivo_server_plugins/google_mail/helper/auto_reply.h"
#include "kivo_server_plugins/google_mail/responses/resources.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using kivo::handler::type_of;
using AutoReplyRoutes = GoogleMailAutoReplyRoutes;

void GoogleMailAutoReplyRoutes::declare_routes(kivo::handler::RouteTable<AutoReplyRoutes>& routes) {
  // This handler takes no request object, so the false drops the "request" line from the
  // description, and the list names http_headers alone. The result type documents the answer; the
  // handler itself returns a plain JSON object.
  routes
      .post("/get_auto_reply", "get_auto_reply", route_doc("Get auto reply settings.", {}, false),
            &AutoReplyRoutes::get_auto_reply, {"http_headers"})
      .result_type(type_of<responses::GmailVacationSettings>());
  routes
      .post("/set_auto_reply", "set_auto_reply", route_doc("Set auto reply settings."),
            &AutoReplyRoutes::set_auto_reply, {"request", "http_headers"})
      .result_type(type_of<responses::GmailVacationSettings>());
}

json::object AutoReplyRoutes::get_auto_reply(const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailAutoReplyService service(*credentials);
  return service.get_auto_reply();
}

json::object AutoReplyRoutes::set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                                             const Headers& http_headers) const {
  // Declared before the service so that the credentials are destroyed after it.
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailAutoReplyService service(*credentials);
  return helper::set_auto_reply(request, service);
}

}  // namespace kivo::google_mail::routes
