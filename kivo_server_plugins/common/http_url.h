#pragma once
// Checks and shown forms of caller-given http(s) URLs (callback URLs, OAuth return addresses).
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::common::callback {

// Longest callback URL (and OAuth callback_url) accepted.
inline constexpr std::size_t MAX_CALLBACK_URL_LENGTH = 2048;

// Refuses (kivo::record::ValueError) a URL longer than MAX_CALLBACK_URL_LENGTH, holding a
// control character, or that is not an absolute http or https URL with a host. `what` names
// the URL in the error text.
void check_http_url(std::string_view url, std::string_view what);

// The URL without its query, fragment and user info (which may carry tokens), for logs.
std::string url_for_log(std::string_view url);
// The URL as error texts show it: as for logs, at most 200 characters, control characters as '?'.
std::string url_for_error(std::string_view url);

}  // namespace kivo::common::callback
