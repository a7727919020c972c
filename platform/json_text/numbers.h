#pragma once
// Numbers of a JSON text that a parsed value cannot hold as written.
#include <optional>
#include <string_view>

namespace kivo::json_text {

// The first number literal of `text` (valid JSON) beyond what the parsed value keeps: an
// integer outside int64 and uint64, or a number outside the range of a double (it would
// become infinite or zero). Nothing when every number is within range.
std::optional<std::string_view> out_of_range_number(std::string_view text);

// The text of a refusal of `literal`, naming the range it left.
std::string_view out_of_range_reason(std::string_view literal);

}  // namespace kivo::json_text
