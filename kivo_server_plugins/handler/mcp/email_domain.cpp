#include "kivo_server_plugins/handler/mcp/email_domain.h"

#include <cctype>

#include "platform/kivo_core/config.h"
#include "platform/mcp/origin_policy.h"

namespace kivo::handler::mcp {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// "@corp.example" or "corp.example", blanks around it ignored.
std::optional<std::string> check_email_domain(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('@')) text.remove_prefix(1);
  if (text.empty() || kivo_core::is_host_name(text)) return std::nullopt;
  return "expected an e-mail domain such as corp.example or @corp.example";
}

// "https://app.example, http://localhost:3000": each item scheme://host[:port].
std::optional<std::string> check_origin_list(std::string_view text) {
  for (const std::string& item : kivo::mcp::split_origin_list(text)) {
    if (!kivo::mcp::normalize_origin(item))
      return "expected comma-separated origins such as https://app.example or "
             "http://localhost:3000 (scheme://host[:port], no path); \"" +
             item + "\" is not one";
  }
  return std::nullopt;
}

}  // namespace

const kivo_core::Setting ALLOWED_ORIGINS{
    "KIVO_ALLOWED_ORIGINS", nullptr,
    "origins besides KIVO_API_URL's whose pages may call the MCP servers",
    kivo_core::setting_form::custom(check_origin_list)};

const kivo_core::Setting ALLOWED_EMAIL_DOMAIN{"ALLOWED_EMAIL_DOMAIN", nullptr,
                                              "e-mail domain that Google identities must belong to",
                                              kivo_core::setting_form::custom(check_email_domain)};

kivo_core::SettingList settings() {
  static const kivo_core::Setting* const LIST[] = {&ALLOWED_EMAIL_DOMAIN, &SIGN_IN_API_KEY,
                                                   &ALLOWED_ORIGINS};
  return LIST;
}

std::string allowed_email_domain_setting() {
  const std::string value =
      kivo_core::process_settings()->get_string(ALLOWED_EMAIL_DOMAIN.name, "");
  const std::string_view domain = trimmed(value);
  return domain.empty() ? std::string(DEFAULT_ALLOWED_EMAIL_DOMAIN) : std::string(domain);
}

bool email_in_domain(std::string_view email, std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.front() == '@') return email.ends_with(domain);
  std::size_t at = email.rfind('@');
  return at != std::string_view::npos && email.substr(at + 1) == domain;
}

}  // namespace kivo::handler::mcp
