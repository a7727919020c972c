#include "kivo_server_plugins/google_mail/helper/common.h"

#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/common/cache.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

int digit_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// The decoded text, or nothing when the value is no Base64 or no UTF-8.
std::optional<std::string> decode_text(std::string_view value) {
  auto bytes = decode_base64url_lenient(value);
  if (!bytes || !kivo::common::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

json::value decode_value(const json::value& value);

json::object decode_object(const json::object& response) {
  json::object copy = response;
  if (auto* raw = copy.if_contains("raw"); raw && raw->is_string()) {
    if (auto text = decode_text(raw->as_string())) *raw = json::string(*text);
  }
  if (auto* body = copy.if_contains("body"); body && body->is_object()) {
    if (auto* data = body->as_object().if_contains("data"); data && data->is_string()) {
      if (auto text = decode_text(data->as_string())) {
        json::object decoded = body->as_object();
        decoded["data"] = json::string(*text);
        *body = std::move(decoded);
      }
    }
  }
  for (auto& member : copy) member.value() = decode_value(member.value());
  return copy;
}

json::value decode_value(const json::value& value) {
  if (value.is_object()) return decode_object(value.as_object());
  if (value.is_array()) {
    json::array out;
    out.reserve(value.as_array().size());
    for (const auto& element : value.as_array()) {
      out.push_back(element.is_object() ? json::value(decode_object(element.as_object()))
                                        : element);
    }
    return out;
  }
  return value;
}

}  // namespace

std::optional<std::string> decode_base64url_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned accumulator = 0;
  int quad = 0;
  int pads = 0;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw std::invalid_argument("string argument should contain only ASCII characters");
    }
  }
  for (const char c : text) {
    if (c == '=') {
      if (quad >= 2 && ++pads + quad >= 4) {
        // Padding completes the last group; the rest is ignored.
        if (quad == 2) out += static_cast<char>((accumulator >> 4) & 0xFF);
        if (quad == 3) {
          out += static_cast<char>((accumulator >> 10) & 0xFF);
          out += static_cast<char>((accumulator >> 2) & 0xFF);
        }
        return out;
      }
      continue;
    }
    const int d = digit_of(c);
    if (d < 0) continue;
    pads = 0;  // a digit after a partial padding goes on with the data
    accumulator = (accumulator << 6) | static_cast<unsigned>(d);
    if (++quad == 4) {
      out += static_cast<char>((accumulator >> 16) & 0xFF);
      out += static_cast<char>((accumulator >> 8) & 0xFF);
      out += static_cast<char>(accumulator & 0xFF);
      accumulator = 0;
      quad = 0;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

json::object decode_email_body(const json::object& response) { return decode_object(response); }

}  // namespace kivo::google_mail::helper
