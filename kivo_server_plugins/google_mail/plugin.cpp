/*
 * Sets up the Gmail plugin: its identity, its OAuth scopes, its routes and the label statistics
 * task.
 */
#include "kivo_server_plugins/google_mail/plugin.h"

#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"

namespace kivo::google_mail {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& gmail_scopes() {
  static const std::vector<std::string> scopes{
      "openid",
      "https://mail.google.com/",
      "https://www.googleapis.com/auth/userinfo.email",
      "https://www.googleapis.com/auth/userinfo.profile",
      "https://www.googleapis.com/auth/gmail.readonly",
      "https://www.googleapis.com/auth/gmail.modify",
      "https://www.googleapis.com/auth/gmail.send",
      "https://www.googleapis.com/auth/gmail.compose",
      "https://www.googleapis.com/auth/gmail.settings.basic"};
  return scopes;
}

GoogleMailApiPlugin::GoogleMailApiPlugin(const kivo_core::ServiceBundle& services)
    : GoogleApiPlugin(services) {
  name = NAME;
  version = "0.1.0";
  description = "Google Mail API plugin";
  icon = "//gmail.png";
  scope = gmail_scopes();
  // Registered at construction, so the task is known before a statistics request needs it.
  tasks::register_label_stats_task();
}

void GoogleMailApiPlugin::_set_routes() {
  // Adopted before the base class adds its own routes; swapping the two calls would change the
  // route order.
  adopt_routes(kivo::google::GoogleApiRoutes::create<GoogleMailApiRoutes>(
      context, default_auth_scheme_getter()));
  GoogleApiPlugin::_set_routes();
}

}  // namespace kivo::google_mail
