#pragma once
// Query parameters of URLs.
#include <string>
#include <string_view>

namespace kivo::utils {

// Sets the query parameter `key` of `url` to `value`: its first occurrence is replaced where
// it stands (later ones are removed), or it is added at the end. Every other parameter is
// kept as written, blank and bare ones included; the scheme is lower-cased. An authority
// with an unbalanced "[" or "]" throws std::invalid_argument("Invalid IPv6 URL").
std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

// Form encoding of one name or value: letters, digits, "-", ".", "_" and "~" as they are,
// a space as "+", every other byte as "%XX".
std::string quote_plus(std::string_view text);
// Form decoding: "+" is a space, "%XX" a byte; a stray "%" stays; invalid UTF-8 becomes U+FFFD.
std::string unquote_plus(std::string_view text);

}  // namespace kivo::utils
