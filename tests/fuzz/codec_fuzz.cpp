// Byte codecs of the host services (Base64, hex) and the cache value codec: what decodes must
// encode back to the same text, and a cached value must read back as it was written.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivo_server_plugins/common/cache.h"
#include "platform/codec/codec.h"

namespace json = boost::json;

namespace {

// Equal, but for doubles a few steps apart: Boost.JSON 1.81 does not round every long number
// text (17 digits, or integers beyond 64 bits) to the nearest double.
bool same(const json::value& a, const json::value& b) {
  // A double with an integral value beyond 64 bits may also come back as an integer of that value.
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    const double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || (std::isnan(x) && std::isnan(y)) ||
           std::fabs(x - y) <= 8 * DBL_EPSILON * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (kivo::codec::base64_decode(kivo::codec::base64url_encode(text)) != std::string(text))
    std::abort();
  if (kivo::codec::hex_decode(kivo::codec::hex_encode(text)) != std::string(text)) std::abort();
  if (auto bytes = kivo::codec::base64_decode(text)) {
    if (kivo::codec::base64url_encode(*bytes) != text) std::abort();  // one text per value
  }
  (void)kivo::codec::base64_decode(text, false);
  if (auto bytes = kivo::codec::hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (kivo::codec::hex_encode(*bytes) != lower) std::abort();
  }

  json::value value;
  try {
    value = kivo::common::deserialize_cache_data(text);
  } catch (const std::invalid_argument&) {
    if (kivo::common::is_valid_utf8(text)) std::abort();
    return 0;
  }
  // Text is stored as it is, so only other values are sure to read back as themselves.
  if (value.is_string()) return 0;
  const std::string stored = kivo::common::serialize_cache_data(value);
  if (!kivo::common::is_valid_utf8(stored)) std::abort();
  const json::value again = kivo::common::deserialize_cache_data(stored);
  if (!same(again, value)) std::abort();
  return 0;
}
