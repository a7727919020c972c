#include "apps/kivo/plugins.h"

#include <mutex>

#include "platform/kivo_core/plugin.h"

namespace kivo::app {

void register_shipped_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per plugin class: kivo_core::register_plugin<Class>("Class");
  });
}

}  // namespace kivo::app
