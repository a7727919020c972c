#include "kivo_server_plugins/common/settings.h"

#include "platform/kivo_core/config.h"

namespace kivo::common {

std::string read_setting(const kivo_core::ConfigService* config, const Setting& setting) {
  const char* fallback = setting.default_value ? setting.default_value : "";
  return config ? config->get_string(setting.name, fallback) : std::string(fallback);
}

}  // namespace kivo::common
