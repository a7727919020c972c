// Every setting the server declares, left empty: an empty value is the unset one.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "apps/kivo/startup.h"
#include "kivo_server_plugins/common/settings.h"

namespace kivo::app {
namespace {

TEST(EmptySettings, AnEmptyValueIsUnsetForEveryDeclaredSetting) {
  for (const kivo_core::Setting* setting : declared_settings()) {
    SCOPED_TRACE(setting->name);
    const kivo_core::ConfigService config(std::map<std::string, std::string>{{setting->name, ""}});
    // The start-up check passes it over, as it does an unset one.
    EXPECT_NO_THROW(check_settings(config));
    // Every reader gives the default (or nothing, for a setting without one).
    EXPECT_EQ(config.get_string(setting->name), std::nullopt);
    EXPECT_EQ(config.get_string(setting->name, "fallback"), "fallback");
    EXPECT_EQ(common::read_setting(&config, *setting),
              setting->default_value ? setting->default_value : "");
  }
}

}  // namespace
}  // namespace kivo::app
