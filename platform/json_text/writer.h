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

}  // namespace kivo::json_text
