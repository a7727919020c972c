#include "kivo_server_plugins/utils/email.h"

#include <boost/regex.hpp>

namespace kivo::utils {

namespace {
const boost::regex& email_regex() {
  static const boost::regex re{std::string(EMAIL_REGEX)};
  return re;
}
// Built when the module is loaded, not per call.
[[maybe_unused]] const boost::regex& loaded = email_regex();
}  // namespace

bool _is_valid_email_format(std::string_view email) {
  return boost::regex_match(email.begin(), email.end(), email_regex(), boost::match_single_line);
}

bool is_valid_emails(const std::vector<std::string>& emails) {
  if (emails.empty()) return false;
  for (const auto& e : emails)
    if (!_is_valid_email_format(e)) return false;
  return true;
}

std::string render_html_template(std::string_view content) {
  std::string out(HTML_TEMPLATE);
  auto pos = out.find("{content}");
  out.replace(pos, 9, content);
  return out;
}

}  // namespace kivo::utils
