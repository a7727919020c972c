#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except RFC 3986 unreserved characters (space becomes %20).
std::string url_encode(std::string_view text);

// "a=1&b=x%20y": names and values percent-encoded, in the given order.
std::string build_query(const Params& params);

// application/x-www-form-urlencoded body: like build_query, with space as "+".
std::string form_body(const Params& params);

// Value of an Authorization header for HTTP Basic authentication.
std::string basic_auth_header(std::string_view user, std::string_view password);

}  // namespace kivo::http
