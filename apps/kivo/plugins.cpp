#include "apps/kivo/plugins.h"

#include <mutex>

#include "kivo_server_plugins/google/plugin.h"
#include "kivo_server_plugins/sql/plugin.h"
#include "platform/kivo_core/plugin.h"

namespace kivo::app {

void register_shipped_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per plugin class: kivo_core::register_plugin<Class>("Class");
    kivo_core::register_plugin<kivo::google::GoogleApiPlugin>("GoogleApiPlugin");
    kivo_core::register_plugin<kivo::sql::SqlApiPlugin>("SqlApiPlugin");
  });
}

}  // namespace kivo::app
