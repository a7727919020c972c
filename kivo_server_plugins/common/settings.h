#pragma once
// Settings a plugin reads, each declared once with its name, default, meaning and form, and
// read once into the plugin's settings struct. Each plugin lists its declarations in a
// `settings()` function that the start-up check walks. Every name declared so is listed in
// README.md.
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/kivo_core/config.h"

namespace kivo::common {

using kivo_core::Setting;
using kivo_core::SettingList;
namespace setting_form = kivo_core::setting_form;

// The configured text, else the default ("" for a setting without one); a null `config`
// gives the default.
std::string read_setting(const kivo_core::ConfigService* config, const Setting& setting);

// A setting with the value a plugin read for it.
struct SettingValue {
  const Setting& setting;
  std::string_view value;
};

// Refuses with 503 "The <client> is not configured: set A and B" naming each of `values` that
// is empty, before a plugin hands out a link or makes a call that cannot work without them.
void require_settings(std::string_view client, std::initializer_list<SettingValue> values);

// The settings this library reads itself (KIVO_API_URL, callback delivery).
SettingList settings();

}  // namespace kivo::common
