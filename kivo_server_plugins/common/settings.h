#pragma once
// Settings a plugin reads, each declared once with its name, default and meaning, and read
// once into the plugin's settings struct. Every name declared so is listed in README.md.
#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo_core {
class ConfigService;
}

namespace kivo::common {

struct Setting {
  const char* name;
  const char* default_value;  // nullptr: unset unless configured
  const char* meaning;
};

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

}  // namespace kivo::common
