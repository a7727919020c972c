#pragma once
// The domain part of an e-mail address.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::common {

inline constexpr std::size_t _LIST_LENGTH_OF_SPLIT_DOMAIN_FROM_EMAIL = 2;

// The text after the only "@", unchanged (maybe empty); nothing when there is not exactly one.
std::optional<std::string> extract_domain_from_an_email_address(std::string_view email_address);

}  // namespace kivo::common
