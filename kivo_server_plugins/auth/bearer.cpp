#include "kivo_server_plugins/auth/bearer.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <boost/json.hpp>

namespace kivo::auth {

namespace {

void append_escape(std::string& out, std::uint32_t unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Next code point of UTF-8 text at `i`, advancing `i`; throws on malformed input.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xe  ? 3
                  : (c >> 3) == 0x1e ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) throw std::invalid_argument("token is not valid UTF-8");
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) throw std::invalid_argument("token is not valid UTF-8");
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_length[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    throw std::invalid_argument("token is not valid UTF-8");
  i += n;
  return cp;
}

}  // namespace

std::string ascii_json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          append_escape(out, cp);
        } else {
          std::uint32_t v = cp - 0x10000;
          append_escape(out, 0xd800 + (v >> 10));
          append_escape(out, 0xdc00 + (v & 0x3ff));
        }
    }
  }
  return out + "\"";
}

std::map<std::string, std::string> BearerTokenAuthentication::to_headers() const {
  return {{"Authorization", "Bearer " + token}};
}

std::string BearerTokenAuthentication::to_json() const {
  return "{\"type\": \"BearerTokenAuthentication\", \"token\": " + ascii_json_string(token) + "}";
}

std::shared_ptr<BearerTokenAuthentication> BearerTokenAuthentication::from_json(
    std::string_view json_str) {
  boost::json::value parsed = boost::json::parse(json_str);
  const boost::json::object& obj = parsed.as_object();
  auto it = obj.find("token");
  if (it == obj.end()) throw std::invalid_argument("missing member 'token'");
  if (!it->value().is_string()) throw std::invalid_argument("token is not a text");
  return std::make_shared<BearerTokenAuthentication>(std::string(it->value().get_string()));
}

}  // namespace kivo::auth
