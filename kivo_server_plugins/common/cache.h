#pragma once
// Values in and out of the host cache: plain text as it is, anything else as JSON text.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kivo::common {

// JSON text in the fixed layout: ", " and ": " separators, members in their order, pure
// ASCII (other characters as lowercase \uXXXX escapes, UTF-16 surrogate pairs above U+FFFF),
// non-finite numbers as NaN, Infinity and -Infinity. Invalid UTF-8 in a text throws
// std::invalid_argument.
std::string write_ascii_json(const boost::json::value& value);

// A text value is stored as it is; any other value as its JSON text.
std::string serialize_cache_data(const boost::json::value& data);
std::string serialize_cache_data(std::string_view text);

// The stored bytes (UTF-8, strict: invalid UTF-8 throws std::invalid_argument) parsed as one
// JSON value; text that is not JSON comes back as a JSON string holding the text itself.
boost::json::value deserialize_cache_data(std::string_view data);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace kivo::common
