#pragma once
// The e-mail domain that Google identities must belong to (ALLOWED_EMAIL_DOMAIN).
#include <string>
#include <string_view>

#include "platform/kivo_core/config.h"

namespace kivo::handler::mcp {

extern const kivo_core::Setting ALLOWED_EMAIL_DOMAIN;
// Origins besides KIVO_API_URL's whose pages may call the MCP servers (KIVO_ALLOWED_ORIGINS).
extern const kivo_core::Setting ALLOWED_ORIGINS;
inline constexpr kivo_core::Setting SIGN_IN_API_KEY{
    "KIVO_API_KEY", nullptr, "client key that Google-signed-in MCP users act under",
    kivo_core::setting_form::secret};
// The settings of MCP sign-in.
kivo_core::SettingList settings();

// Applies when ALLOWED_EMAIL_DOMAIN is unset or blank; it admits no real account, so a
// deployment names its own domain.
inline constexpr std::string_view DEFAULT_ALLOWED_EMAIL_DOMAIN = "@example.com";

// ALLOWED_EMAIL_DOMAIN from the environment, trimmed of white space; the default when it is
// unset, empty or blank.
std::string allowed_email_domain_setting();

// With a leading "@" the e-mail must end with the domain; a bare domain must equal the text
// after the e-mail's last "@" (so "example.com" does not admit "user@badexample.com").
// Compared as given: callers decide about letter case.
bool email_in_domain(std::string_view email, std::string_view domain);

}  // namespace kivo::handler::mcp
