#pragma once
// JSON text as callers read it: members in their order, numbers in their shortest form
// ("1.5", "3.0", "1e+20"), non-finite numbers as null.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace kivo::json_text {

// No blanks between members.
std::string compact(const boost::json::value& value);
void append_compact(std::string& out, const boost::json::value& value);
// ", " and ": " between members.
std::string spaced(const boost::json::value& value);
// One member or item a line, indented by `indent` blanks a level, ", " never trailing, ": "
// after keys; every character outside printable ASCII as a \u escape (surrogate pairs beyond
// U+FFFF, U+FFFD for bytes that are not UTF-8). Empty containers stay "{}" and "[]".
std::string indented_ascii(const boost::json::value& value, int indent = 2);

// The code point of the UTF-8 sequence at text[i] (a byte above 0x7F) and its length; U+FFFD and
// one byte for a byte that starts no valid sequence.
std::pair<unsigned, std::size_t> decode_utf8(std::string_view text, std::size_t i);

}  // namespace kivo::json_text
