#include "kivo_server_plugins/common/settings.h"

#include <vector>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/plugin.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::common {

std::string read_setting(const kivo_core::ConfigService* config, const Setting& setting) {
  const char* fallback = setting.default_value ? setting.default_value : "";
  return config ? config->get_string(setting.name, fallback) : std::string(fallback);
}

void require_settings(std::string_view client, std::initializer_list<SettingValue> values) {
  std::vector<std::string_view> missing;
  for (const auto& v : values)
    if (v.value.empty()) missing.emplace_back(v.setting.name);
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i];
  }
  throw kivo_core::KivoException("The " + std::string(client) + " is not configured: set " + names,
                                 503);
}

SettingList settings() {
  static constexpr const Setting* LIST[] = {&KIVO_API_URL, &callback::REFUSE_PRIVATE_ADDRESSES};
  return LIST;
}

}  // namespace kivo::common
