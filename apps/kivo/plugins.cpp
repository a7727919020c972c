#include "apps/kivo/plugins.h"

#include <mutex>

#include "kivo_server_plugins/acidev/factory.h"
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
  std::call_once(once, [] {
    kivo::common::callback::register_deliver_callbacks_task();
    // One line per plugin class: kivo_core::register_plugin<Class>("Class");
    kivo_core::register_plugin<kivo::google::GoogleApiPlugin>("GoogleApiPlugin");
    kivo_core::register_plugin<kivo::google_admin::GoogleAdminApiPlugin>("GoogleAdminApiPlugin");
    kivo_core::register_plugin<kivo::sql::SqlApiPlugin>("SqlApiPlugin");
    kivo_core::register_plugin<kivo::larmo::LarmoPlugin>("LarmoPlugin");
    kivo_core::register_plugin<kivo::github_copilot_analytics::GithubCopilotAnalyticsPlugin>(
        "GithubCopilotAnalyticsPlugin");
    kivo_core::register_plugin<kivo::cursor_analytics::CursorAnalyticsPlugin>(
        "CursorAnalyticsPlugin");
    kivo_core::register_plugin<kivo::code_interpreter::CodeInterpreterPlugin>(
        "CodeInterpreterPlugin");
    kivo_core::register_plugin<kivo::twitter::TwitterApiPlugin>("TwitterApiPlugin");
    kivo_core::register_plugin<kivo::google_drive::GoogleDriveApiPlugin>("GoogleDriveApiPlugin");
    kivo::google_drive::tasks::register_tasks();
    kivo_core::register_plugin<kivo::google_mail::GoogleMailApiPlugin>("GoogleMailApiPlugin");
    kivo::google_mail::tasks::register_label_stats_task();
    kivo_core::register_plugin<kivo::github::GithubApiPlugin>("GithubApiPlugin");
    kivo::github::register_github_tasks();
    kivo_core::register_plugin<kivo::google_docs::GoogleDocsApiPlugin>("GoogleDocsApiPlugin");
  });
}

void register_generated_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& descriptor : kivo::acidev::AcidevPluginFactory().generate_plugins())
      kivo_core::PluginRegistry::instance().add(std::move(descriptor));
  });
}

}  // namespace kivo::app
