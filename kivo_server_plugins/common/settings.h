#pragma once
// Settings a plugin reads, each declared once with its name, default and meaning, and read
// once into the plugin's settings struct. Every name declared so is listed in README.md.
#include <string>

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

}  // namespace kivo::common
