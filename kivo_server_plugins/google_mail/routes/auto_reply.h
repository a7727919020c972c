/*
 * Declares the route group that reads and sets the vacation responder; its one piece of state is
 * the credential callable given at construction.
 */
#pragma once
// The vacation auto-reply of the caller's mailbox.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/auto_reply.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_mail::routes {

class GoogleMailAutoReplyRoutes {
 public:
  explicit GoogleMailAutoReplyRoutes(GetAuthScheme get_auth_scheme)
      : get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleMailAutoReplyRoutes>& routes);

  using Headers = kivo::handler::ExposedDefaultHeaders;
  // Both handlers are const and keep nothing between calls, so one object can serve different
  // callers.
  boost::json::object get_auto_reply(const Headers& http_headers) const;
  boost::json::object set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                                     const Headers& http_headers) const;

 private:
  // Holds the callable and not the credentials, which belong to a single request.
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
