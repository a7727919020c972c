#pragma once
// Docs numbers text positions in UTF-16 code units; the text itself arrives and leaves as UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::google_docs::copy_content {

// UTF-16 code units of `utf8`: one per character up to U+FFFF, two above. A byte that starts no
// valid sequence counts as one unit.
std::int64_t utf16_length(std::string_view utf8);
// Characters of `utf8` above U+FFFF.
std::int64_t utf16_surrogate_pairs(std::string_view utf8);
// The characters that lie wholly inside [offset, offset + length) in UTF-16 units; a length
// past the end takes the rest. A character cut by either bound (half a surrogate pair) is left
// out, so the result is always whole characters.
std::string utf16_substr(std::string_view utf8, std::int64_t offset, std::int64_t length);

}  // namespace kivo::google_docs::copy_content
