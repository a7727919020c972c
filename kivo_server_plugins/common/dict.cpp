#include "kivo_server_plugins/common/dict.h"

namespace kivo::common {

boost::json::object combine_dict_recursive(const boost::json::object& dict1,
                                           const boost::json::object& dict2) {
  boost::json::object result = dict1;
  for (const auto& [key, value] : dict2) {
    auto* existing = result.if_contains(key);
    if (!existing) {
      result.emplace(key, value);
    } else if (existing->is_object() && value.is_object()) {
      *existing = combine_dict_recursive(existing->get_object(), value.get_object());
    }
  }
  return result;
}

}  // namespace kivo::common
