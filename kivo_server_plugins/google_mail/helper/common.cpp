/*
 * Makes readable copies of Gmail answers by decoding their base64url texts while walking the JSON
 * tree. Decoding one object handles its own "raw" and its body's "data", then two mutually
 * recursive functions carry the walk into nested objects and lists. The caller's answer is never
 * modified.
 */
#include "kivo_server_plugins/google_mail/helper/common.h"

#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "platform/codec/codec.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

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
        // The new text goes into a copy of the body, which then replaces the old one; the data
        // pointer refers to the old body and must not be used after that.
        json::object decoded = body->as_object();
        decoded["data"] = json::string(*text);
        *body = std::move(decoded);
      }
    }
  }
  // The body is visited again here, but as an object of its own only its "raw" and nested "body"
  // are looked at, so the "data" just decoded is not decoded twice.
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
  for (const char c : text) {
    // The cast matters where char is signed: bytes above 0x7F would be negative there and pass the
    // comparison.
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw std::invalid_argument("string argument should contain only ASCII characters");
    }
  }
  return kivo::codec::base64_decode_lenient(text);
}

json::object decode_email_body(const json::object& response) { return decode_object(response); }

}  // namespace kivo::google_mail::helper
