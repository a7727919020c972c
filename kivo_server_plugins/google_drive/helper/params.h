#pragma once
// Building Drive parameter maps from request fields: an absent field is null.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace kivo::google_drive::helper {

template <class T>
boost::json::value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return boost::json::value(*value);
}

inline bool non_empty(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

}  // namespace kivo::google_drive::helper
