#pragma once
// Checks and shown forms of caller-given http(s) URLs (callback URLs, OAuth return addresses).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/record/types.h"

namespace kivo::common::callback {

// Longest callback URL (and OAuth callback_url) accepted.
inline constexpr std::size_t MAX_CALLBACK_URL_LENGTH = 2048;

// Refuses (kivo::record::ValueError) a URL longer than MAX_CALLBACK_URL_LENGTH, holding a
// control character, or that is not an absolute http or https URL with a host. `what` names
// the URL in the error text.
void check_http_url(std::string_view url, std::string_view what);

// The dotted form of `host` when the resolver reads it as an IPv4 literal: one to four parts,
// each decimal, octal (leading 0) or hex (0x), the last filling the remaining bytes ("127.1",
// "0x7f000001", "2130706433" are 127.0.0.1). Nothing for any other text.
std::optional<std::string> ipv4_literal(std::string_view host);

// What check_http_url accepts as schema keywords (it also refuses a control character and an
// empty host, which the description says): format "uri", an http(s) scheme, the length limit.
kivo::record::Constraints http_url_schema();

// The builder of a text field that check_http_url reads: http_url_schema() in its schema.
template <class Field>
auto& http_url_field(Field&& field) {
  for (const auto& keyword : http_url_schema().annotations)
    if (keyword.key() != "description") field.annotate(keyword.key(), keyword.value());
  return field;
}

// The URL without its query, fragment and user info (which may carry tokens), for logs.
std::string url_for_log(std::string_view url);
// The URL as error texts show it: as for logs, at most 200 characters, control characters as '?'.
std::string url_for_error(std::string_view url);

}  // namespace kivo::common::callback
