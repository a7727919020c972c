/*
 * Overloads of one function turn optional text, flags, integers and string lists into JSON, so
 * helpers can fill a parameter object without testing each field.
 */
#pragma once
// Request fields as Gmail parameter values: null where the field is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kivo::google_mail::helper {

inline boost::json::value param(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
// A given false stays false and is distinct from null.
inline boost::json::value param(const std::optional<bool>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
inline boost::json::value param(const std::optional<std::int64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
inline boost::json::value param(const std::optional<std::vector<std::string>>& v) {
  // Only an absent list gives null; an empty one becomes [].
  if (!v) return nullptr;
  boost::json::array out;
  for (const auto& s : *v) out.emplace_back(s);
  return out;
}

}  // namespace kivo::google_mail::helper
