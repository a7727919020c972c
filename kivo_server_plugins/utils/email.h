#pragma once
// E-mail address checks and the HTML body template of messages.
#include <string>
#include <string_view>
#include <vector>

namespace kivo::utils {

inline constexpr std::string_view EMAIL_REGEX =
    "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+(\\.[a-zA-Z0-9-]+)*\\.[a-zA-Z]{2,}$";
// A line feed, the placeholder "{content}", a line feed.
inline constexpr std::string_view HTML_TEMPLATE = "\n{content}\n";

// True when the list is not empty and every address matches EMAIL_REGEX; the test stops at
// the first address that fails.
bool is_valid_emails(const std::vector<std::string>& emails);
// True when the whole text matches EMAIL_REGEX.
bool _is_valid_email_format(std::string_view email);
// HTML_TEMPLATE with `content` in place of its placeholder; `content` itself is not read for
// placeholders.
std::string render_html_template(std::string_view content);

}  // namespace kivo::utils
