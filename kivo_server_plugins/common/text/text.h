// Unicode text helpers.
#pragma once

#include <string>
#include <string_view>

namespace kivo::common {

// Full Unicode lower-case mapping (Boost.Locale); ASCII text is mapped directly.
std::string unicode_lower(std::string_view text);

}  // namespace kivo::common
