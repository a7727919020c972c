/*
 * Registers the Gmail route groups on the router from the context and gives each group a callable
 * that turns request headers into the caller's credentials.
 */
#include "kivo_server_plugins/google_mail/router.h"

#include "kivo_server_plugins/google_mail/routes/attachments.h"
#include "kivo_server_plugins/google_mail/routes/auto_reply.h"
#include "kivo_server_plugins/google_mail/routes/drafts.h"
#include "kivo_server_plugins/google_mail/routes/emails.h"
#include "kivo_server_plugins/google_mail/routes/labels.h"
#include "kivo_server_plugins/google_mail/routes/threads.h"

namespace kivo::google_mail {

// The callable keeps a bare pointer to this router, so the router must outlive the groups that
// store it. Credentials are resolved when a handler calls it, not at registration.
GetAuthScheme GoogleMailApiRoutes::auth_scheme_getter() const {
  return [this](const kivo::handler::ExposedDefaultHeaders& headers) {
    return _get_auth_scheme(headers);
  };
}

void GoogleMailApiRoutes::_init_routes() {
  // The context must already hold a router, since the pointer is dereferenced here.
  auto& router = *context.router;
  using kivo::handler::make_route_group;
  make_route_group<routes::GoogleMailDraftsRoutes>(router, auth_scheme_getter());
  // The labels group is the one that also receives the cache.
  make_route_group<routes::GoogleMailLabelsRoutes>(router, auth_scheme_getter(), context.cache);
  make_route_group<routes::GoogleMailEmailsRoutes>(router, auth_scheme_getter());
  make_route_group<routes::GoogleMailThreadsRoutes>(router, auth_scheme_getter());
  make_route_group<routes::GoogleMailAutoReplyRoutes>(router, auth_scheme_getter());
  make_route_group<routes::GoogleMailAttachmentsRoutes>(router, auth_scheme_getter());
}

}  // namespace kivo::google_mail
