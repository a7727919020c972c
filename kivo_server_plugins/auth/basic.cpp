#include "kivo_server_plugins/auth/basic.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "kivo_server_plugins/auth/bearer.h"

namespace kivo::auth {

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string BasicAuthAuthentication::authorization() const {
  // Text in this system is UTF-8 already, so the key's bytes are its UTF-8 form. The key and
  // its ":" are encoded as one run: whole groups of three of the key first, then the rest.
  constexpr std::string_view SCHEME = "Basic ";
  std::string out;
  out.reserve(SCHEME.size() + (api_key.size() + 3) / 3 * 4);
  out.append(SCHEME);
  const std::size_t whole = api_key.size() / 3 * 3;
  append_base64(out, std::string_view(api_key).substr(0, whole));
  char tail[3];
  const std::size_t rest = api_key.size() - whole;
  api_key.copy(tail, rest, whole);
  tail[rest] = ':';
  append_base64(out, std::string_view(tail, rest + 1));
  return out;
}

std::map<std::string, std::string> BasicAuthAuthentication::to_headers() const {
  return {{"Authorization", authorization()}};
}

std::string BasicAuthAuthentication::to_json() const {
  return "{\"type\": " + ascii_json_string(type_name()) +
         ", \"api_key\": " + ascii_json_string(api_key) + "}";
}

std::shared_ptr<BasicAuthAuthentication> BasicAuthAuthentication::from_json(
    std::string_view json_str) {
  const boost::json::value parsed = boost::json::parse(json_str);
  const boost::json::object* obj = parsed.if_object();
  if (obj == nullptr) throw std::invalid_argument("authentication JSON is not an object");
  const boost::json::value* key = obj->if_contains("api_key");
  if (key == nullptr) throw std::invalid_argument("missing member 'api_key'");
  if (!key->is_string()) throw std::invalid_argument("api_key is not a text");
  return std::make_shared<BasicAuthAuthentication>(std::string(key->get_string()));
}

}  // namespace kivo::auth
