#pragma once
// JSON text as callers read it: members in their order, numbers in their shortest form
// ("1.5", "3.0", "1e+20"), non-finite numbers as null.
#include <string>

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

}  // namespace kivo::json_text
