// Unicode text helpers of the GitHub code.
#pragma once

#include <string>
#include <string_view>

namespace kivo::github {

// Full Unicode lower-case mapping (Boost.Locale); ASCII text is mapped directly.
std::string unicode_lower(std::string_view text);

}  // namespace kivo::github
