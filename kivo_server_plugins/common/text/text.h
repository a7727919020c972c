// Unicode text helpers.
#pragma once

#include <string>
#include <string_view>

namespace kivo::common {

// Full Unicode lower-case mapping (Boost.Locale); ASCII text is mapped directly.
std::string unicode_lower(std::string_view text);

// `text` without the white space at its ends: the Unicode white space characters (ASCII blanks,
// U+001C-U+001F, U+0085, U+00A0, the spaces of U+1680 and U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 ends the stripping at that end.
std::string_view unicode_strip(std::string_view text);

}  // namespace kivo::common
