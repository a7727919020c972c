#include "kivo_server_plugins/sql/settings.h"

#include <stdexcept>
#include <string>

#include "kivo_server_plugins/sql/service/query.h"

namespace kivo::sql {
namespace {

std::size_t positive_setting(const kivo_core::ConfigService& config, const char* key,
                             std::size_t default_value) {
  const long long value = config.get_int(key, static_cast<long long>(default_value));
  if (value <= 0) throw std::invalid_argument(std::string(key) + " must be a positive number");
  return static_cast<std::size_t>(value);
}

}  // namespace

void apply_query_settings(const kivo_core::ConfigService* config) {
  const EngineOptions defaults;
  if (!config) {
    service::set_result_caps(defaults.max_result_rows, defaults.max_result_bytes);
    return;
  }
  service::set_result_caps(
      positive_setting(*config, service::SQL_MAX_RESULT_ROWS_SETTING, defaults.max_result_rows),
      positive_setting(*config, service::SQL_MAX_RESULT_BYTES_SETTING, defaults.max_result_bytes));
}

}  // namespace kivo::sql
