#pragma once
// Caller text placed as one path segment of an outside URL.
#include <string>
#include <string_view>

#include "platform/kivo_core/exceptions.h"

namespace kivo_core {

// A caller's value that cannot be one path segment; answered 422.
class PathSegmentException : public KivoException {
 public:
  explicit PathSegmentException(std::string message) : KivoException(std::move(message), 422) {}
};

// What check_path_segment accepts, as a schema "pattern" (searched): a character other than
// ".", or three dots; with a minimum length of 1 it refuses "", "." and "..".
inline constexpr const char* PATH_SEGMENT_PATTERN = "[^.]|\\.\\.\\.";

// A typed-record field (its builder) that becomes one path segment: at least one character,
// and the pattern above in its schema (check_path_segment refuses "." and ".." with its own
// text where the segment is made).
template <class Field>
auto& path_segment_field(Field&& field) {
  return field.min_length(1).annotate("pattern", PATH_SEGMENT_PATTERN);
}
// The same in the schema only, for a field whose route refuses "" itself with its own text.
template <class Field>
auto& path_segment_documented(Field&& field) {
  return field.annotate("minLength", 1).annotate("pattern", PATH_SEGMENT_PATTERN);
}

// "." and "..": URL resolution removes them or climbs one level, so the URL would name
// another resource.
bool is_dot_segment(std::string_view value);

// PathSegmentException naming `what` when `value` is empty, "." or "..".
void check_path_segment(std::string_view what, std::string_view value);

// `value` checked as above and percent-encoded (all but RFC 3986 unreserved characters).
std::string path_segment(std::string_view what, std::string_view value);

}  // namespace kivo_core
