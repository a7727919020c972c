/*
 * Fills the process-wide plugin registry from which serve() later builds its plugins. Shipped
 * classes are declared with a name and, where they have them, the settings they read and a
 * function for their background tasks; generated plugins are added as finished descriptors. Each
 * of the two functions does its work under its own once flag, so a repeated or concurrent call
 * adds nothing twice. Both have to run before the registry is read, as a plugin declared later
 * would not be built.
 */
#include "apps/kivo/plugins.h"

#include <mutex>

#include "kivo_server_plugins/acidev/factory.h"
#include "kivo_server_plugins/acidev/plugin.h"
#include "kivo_server_plugins/code_interpreter/plugin.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/cursor_analytics/plugin.h"
#include "kivo_server_plugins/github/plugin.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github_copilot_analytics/plugin.h"
#include "kivo_server_plugins/google/plugin.h"
#include "kivo_server_plugins/google_admin/plugin.h"
#include "kivo_server_plugins/google_docs/plugin.h"
#include "kivo_server_plugins/google_drive/plugin.h"
#include "kivo_server_plugins/google_drive/tasks/tasks.h"
#include "kivo_server_plugins/google_mail/plugin.h"
#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "kivo_server_plugins/larmo/plugin.h"
#include "kivo_server_plugins/sql/plugin.h"
#include "kivo_server_plugins/twitter/plugin.h"
#include "platform/kivo_core/plugin.h"

namespace kivo::app {

void register_shipped_plugins() {
  static std::once_flag once;
  // If a declaration throws, the flag stays unset and the next call starts again from the first
  // line; callers arriving meanwhile wait for the running one.
  std::call_once(once, [] {
    // Callback delivery is registered by itself, as it is not tied to one plugin class below.
    kivo::common::callback::register_deliver_callbacks_task();
    // One line per plugin class: its name, the settings it reads, its background tasks.
    using kivo_core::register_plugin;
    register_plugin<google::GoogleApiPlugin>("GoogleApiPlugin", google::settings());
    // Google Admin, Drive and Mail pass the same settings list as the Google plugin; Docs has its
    // own.
    register_plugin<google_admin::GoogleAdminApiPlugin>("GoogleAdminApiPlugin", google::settings());
    register_plugin<sql::SqlApiPlugin>("SqlApiPlugin", sql::settings());
    register_plugin<larmo::LarmoPlugin>("LarmoPlugin", larmo::settings());
    register_plugin<github_copilot_analytics::GithubCopilotAnalyticsPlugin>(
        "GithubCopilotAnalyticsPlugin");
    register_plugin<cursor_analytics::CursorAnalyticsPlugin>("CursorAnalyticsPlugin",
                                                             cursor_analytics::settings());
    register_plugin<code_interpreter::CodeInterpreterPlugin>("CodeInterpreterPlugin",
                                                             code_interpreter::settings());
    register_plugin<twitter::TwitterApiPlugin>("TwitterApiPlugin", twitter::settings());
    // The third argument is a function, passed here without being called.
    register_plugin<google_drive::GoogleDriveApiPlugin>("GoogleDriveApiPlugin", google::settings(),
                                                        google_drive::tasks::register_tasks);
    register_plugin<google_mail::GoogleMailApiPlugin>(
        "GoogleMailApiPlugin", google::settings(),
        [] { google_mail::tasks::register_label_stats_task(); });
    register_plugin<github::GithubApiPlugin>("GithubApiPlugin", github::settings(),
                                             github::register_github_tasks);
    register_plugin<google_docs::GoogleDocsApiPlugin>("GoogleDocsApiPlugin",
                                                      google_docs::settings());
    // The plugins made from ACI.dev's apps at start-up (register_generated_plugins).
    kivo_core::PluginRegistry::instance().add_settings(acidev::settings());
  });
}

void register_generated_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The factory is asked once per process, and each descriptor is moved into the registry
    // because the generated list is not used again.
    for (auto& descriptor : kivo::acidev::AcidevPluginFactory().generate_plugins())
      kivo_core::PluginRegistry::instance().add(std::move(descriptor));
  });
}

}  // namespace kivo::app
