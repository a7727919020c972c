#include "platform/kivo_core/path_segment.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace kivo_core {

bool is_dot_segment(std::string_view value) { return value == "." || value == ".."; }

void check_path_segment(std::string_view what, std::string_view value) {
  if (value.empty()) throw PathSegmentException(std::string(what) + " must not be empty");
  if (is_dot_segment(value))
    throw PathSegmentException(std::string(what) + " must not be \".\" or \"..\"");
}

std::string path_segment(std::string_view what, std::string_view value) {
  check_path_segment(what, value);
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace kivo_core
