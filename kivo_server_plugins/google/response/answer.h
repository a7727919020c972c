#pragma once
// Members read from Google's answers: one missing, or of another kind, is Google's fault,
// answered 502 naming Google.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/answer.h"

namespace kivo::google::response {

inline constexpr std::string_view GOOGLE_SERVICE = "Google";

// The text member `key` of `answer`; refused as "<key> is missing" or "<key> should be text".
inline std::string text_of_answer(const boost::json::object& answer, std::string_view key) {
  const auto* value = answer.if_contains(key);
  if (value == nullptr)
    kivo::common::answer::refuse(GOOGLE_SERVICE, std::string(key) + " is missing");
  if (!value->is_string())
    kivo::common::answer::refuse(GOOGLE_SERVICE, std::string(key) + " should be text");
  return std::string(value->get_string());
}

}  // namespace kivo::google::response
