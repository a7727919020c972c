#include "kivo_server_plugins/utils/email.h"

namespace kivo::utils {

namespace {
// The character classes of EMAIL_REGEX.
bool local_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool label_char(char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace

// Matches the whole text against EMAIL_REGEX, written out: a local part of [a-zA-Z0-9_.+-]+, one
// "@", then at least two labels of [a-zA-Z0-9-]+ split by ".", the last one [a-zA-Z]{2,}. No class
// holds "@" or ".", so the text splits in only one way and no backtracking is needed.
bool _is_valid_email_format(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : email.substr(0, at))
    if (!local_char(c)) return false;
  std::string_view domain = email.substr(at + 1);
  std::size_t labels = 0;
  std::string_view label;
  while (true) {
    const auto dot = domain.find('.');
    label = domain.substr(0, dot);
    if (label.empty()) return false;
    for (char c : label)
      if (!label_char(c)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  if (labels < 2 || label.size() < 2) return false;
  for (char c : label)
    if (!letter(c)) return false;
  return true;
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
