// The scanner of number literals that a parsed JSON value cannot hold: on any text that parses,
// it names a literal of the text, or every number of the value is finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/json_text/numbers.h"

namespace json = boost::json;

namespace {

bool all_finite(const json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (!all_finite(e)) return false;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o)
      if (!all_finite(m.value())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value value = json::parse(text, ec, {}, options);
  if (ec) return 0;
  const auto literal = kivo::json_text::out_of_range_number(text);
  if (!literal) {
    if (!all_finite(value)) std::abort();  // an infinite number passed unseen
    return 0;
  }
  if (literal->data() < text.data() ||
      literal->data() + literal->size() > text.data() + text.size())
    std::abort();
  if (kivo::json_text::out_of_range_reason(*literal).empty()) std::abort();
  return 0;
}
