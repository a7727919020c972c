#include "kivo_server_plugins/handler/mcp/email_domain.h"

#include <cctype>

#include "platform/kivo_core/config.h"

namespace kivo::handler::mcp {

std::string allowed_email_domain_setting() {
  const std::string value = kivo_core::process_settings()->get_string("ALLOWED_EMAIL_DOMAIN", "");
  std::string_view domain = value;
  while (!domain.empty() && std::isspace(static_cast<unsigned char>(domain.front())))
    domain.remove_prefix(1);
  while (!domain.empty() && std::isspace(static_cast<unsigned char>(domain.back())))
    domain.remove_suffix(1);
  return domain.empty() ? std::string(DEFAULT_ALLOWED_EMAIL_DOMAIN) : std::string(domain);
}

bool email_in_domain(std::string_view email, std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.front() == '@') return email.ends_with(domain);
  std::size_t at = email.rfind('@');
  return at != std::string_view::npos && email.substr(at + 1) == domain;
}

}  // namespace kivo::handler::mcp
