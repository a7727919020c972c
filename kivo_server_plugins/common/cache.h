#pragma once
// Values in and out of the host cache: plain text as it is, anything else as JSON text.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The stored bytes parsed as JSON; nothing when they are not (UTF-8 checked).
std::optional<boost::json::value> parse_cached_json(std::string_view stored);
// The one warning of a cached value that cannot be read: it names the value's kind, never
// the value or its key.
void log_unreadable_cached(std::string_view kind);

// A cached JSON value as `read` takes it. Nothing for a miss, and also for a value that cannot
// be read (not UTF-8, not JSON, or of another shape: `read` then throws, as boost::json's
// checked accessors do), logged once as a warning naming `kind`: the caller then does the work
// again and stores it afresh.
template <class F>
auto read_cached(const std::optional<std::string>& stored, std::string_view kind, F&& read)
    -> std::optional<std::decay_t<std::invoke_result_t<F, boost::json::value&>>> {
  if (!stored || stored->empty()) return std::nullopt;
  std::optional<boost::json::value> value = parse_cached_json(*stored);
  if (value) {
    try {
      return std::forward<F>(read)(*value);
    } catch (const std::exception&) {
    }
  }
  log_unreadable_cached(kind);
  return std::nullopt;
}

}  // namespace kivo::common
