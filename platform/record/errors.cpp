#include "platform/record/errors.h"

namespace kivo::record {

namespace {
std::string loc_text(const boost::json::value& loc) {
  std::string s;
  if (!loc.is_array()) return s;
  for (const auto& part : loc.as_array()) {
    if (!s.empty()) s += '.';
    if (part.is_string())
      s.append(part.get_string().data(), part.get_string().size());
    else
      s += boost::json::serialize(part);
  }
  return s;
}

std::string input_text(const boost::json::value& v) {
  std::string s = boost::json::serialize(v);
  constexpr std::size_t MAX_INPUT_TEXT = 100;
  if (s.size() > MAX_INPUT_TEXT) s = s.substr(0, MAX_INPUT_TEXT) + "...";
  return s;
}
}  // namespace

ValidationError::ValidationError(std::string title, boost::json::array errors)
    : title_(std::move(title)), errors_(std::move(errors)) {
  text_ = std::to_string(errors_.size()) +
          (errors_.size() == 1 ? " validation error" : " validation errors") +
          (title_.empty() ? "" : " for " + title_);
  for (const auto& e : errors_) {
    const auto& o = e.as_object();
    std::string loc = o.contains("loc") ? loc_text(o.at("loc")) : "";
    text_ += "\n";
    if (!loc.empty()) text_ += loc + "\n  ";
    const auto* msg = o.if_contains("msg");
    const auto* type = o.if_contains("type");
    if (msg && msg->is_string()) text_ += std::string(msg->get_string());
    if (type && type->is_string()) text_ += " [type=" + std::string(type->get_string());
    if (const auto* input = o.if_contains("input")) text_ += ", input_value=" + input_text(*input);
    text_ += "]";
  }
}

}  // namespace kivo::record
