#include "kivo_server_plugins/sql/service/url.h"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <stdexcept>

#include "platform/codec/codec.h"

namespace kivo::sql::service {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD.
std::string sanitize_utf8(const std::string& bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < length && i + j < bytes.size(); ++j) {
      const unsigned char c = byte(i + j);
      const unsigned char lo = j == 1 ? low : 0x80, hi = j == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (j == length) {
      out.append(bytes, i, length);
    } else {
      out += REPLACEMENT;
    }
    i += j;
  }
  return out;
}

std::string quote(std::string_view text, bool space_as_plus) {
  return space_as_plus ? kivo::codec::form_encode(text) : kivo::codec::percent_encode(text);
}

// The text form of an extra connection parameter.
std::string parameter_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case boost::json::kind::null:
      return "None";
    case boost::json::kind::double_: {
      char buffer[64];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
      std::string text(buffer, ec == std::errc{} ? end : buffer);
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return text;
    }
    default:
      return boost::json::serialize(value);
  }
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

std::string or_none(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : "None";
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  return sanitize_utf8(kivo::codec::percent_decode(text, plus_is_space));
}

std::string netloc_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

UrlParts read_url(std::string_view url, bool read_port) {
  UrlParts parts;
  std::string_view rest = url;

  if (const auto colon = url.find(':');
      colon != std::string_view::npos && colon > 0 && is_alpha(url[0])) {
    bool valid = true;
    for (const char c : url.substr(0, colon)) {
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      parts.scheme = to_lower(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    parts.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  const auto query_or_fragment = rest.find_first_of("?#");
  parts.path = std::string(rest.substr(0, query_or_fragment));
  rest = query_or_fragment == std::string_view::npos ? std::string_view{}
                                                     : rest.substr(query_or_fragment);
  if (rest.starts_with('?')) {
    const auto hash = rest.find('#');
    parts.query = std::string(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (rest.starts_with('#')) parts.fragment = std::string(rest.substr(1));

  if (!parts.netloc) return parts;
  const std::string_view netloc = *parts.netloc;
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");

  std::string_view hostinfo = netloc;
  if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    const auto colon = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(userinfo.substr(colon + 1));
  }

  std::string_view host, port;
  if (hostinfo.starts_with('[')) {
    const std::string_view bracketed = hostinfo.substr(1);
    const auto close_at = bracketed.find(']');
    host = bracketed.substr(0, close_at);
    if (close_at != std::string_view::npos) {
      const std::string_view after = bracketed.substr(close_at + 1);
      if (const auto colon = after.find(':'); colon != std::string_view::npos) {
        port = after.substr(colon + 1);
      }
    }
  } else {
    const auto colon = hostinfo.find(':');
    host = hostinfo.substr(0, colon);
    if (colon != std::string_view::npos) port = hostinfo.substr(colon + 1);
  }
  if (!host.empty()) parts.host = to_lower(host);
  if (read_port && !port.empty()) {
    unsigned long value = 0;
    for (const char c : port) {
      if (!is_digit(c)) throw std::invalid_argument("Port could not be cast to integer value");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) throw std::invalid_argument("Port out of range 0-65535");
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

std::string SqlUrlService::encode_credentials(const std::optional<std::string>& credential) {
  if (!credential || credential->empty()) return {};
  return quote(*credential, false);
}

std::string SqlUrlService::encode_url_credentials(const std::string& url) {
  try {
    const UrlParts parts = read_url(url);
    const bool has_user = parts.username && !parts.username->empty();
    const bool has_password = parts.password && !parts.password->empty();
    if (!has_user && !has_password) return url;

    std::string out = parts.scheme + "://";
    if (has_user) out += encode_credentials(percent_decode(*parts.username));
    out += ':';
    if (has_password) out += encode_credentials(percent_decode(*parts.password));
    out += '@';
    if (parts.host) out += netloc_host(*parts.host);
    if (parts.port && *parts.port != 0) out += ":" + std::to_string(*parts.port);
    out += parts.path;
    if (!parts.query.empty()) out += "?" + parts.query;
    if (!parts.fragment.empty()) out += "#" + parts.fragment;
    return out;
  } catch (const std::exception&) {
    // Left to the toolkit to judge: an unreadable URL goes on unchanged.
    return url;
  }
}

std::string SqlUrlService::build_url_from_config(const SqlConnectionFields& configuration) {
  if (configuration.url && !configuration.url->empty()) {
    return encode_url_credentials(*configuration.url);
  }
  std::string query;
  if (configuration.extra_config) {
    for (const auto& entry : *configuration.extra_config) {
      if (!query.empty()) query += '&';
      query += quote(entry.key(), true);
      query += '=';
      query += quote(parameter_text(entry.value()), true);
    }
  }
  std::string out = configuration.driver.value_or("") + "://";
  out += encode_credentials(configuration.username);
  out += ':';
  out += encode_credentials(configuration.password);
  out += '@';
  out += netloc_host(configuration.host.value_or(""));
  if (configuration.port) out += ":" + std::to_string(*configuration.port);
  out += '/';
  out += configuration.database.value_or("");
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string SqlUrlService::build_safe_url(const std::string& url) {
  return encode_url_credentials(url);
}

UrlComponents SqlUrlService::parse_url_for_hash(const std::string& url) {
  try {
    const UrlParts parts = read_url(url);
    UrlComponents components;
    components.driver = parts.scheme;
    components.host = parts.host;
    if (parts.port) components.port = *parts.port;
    if (parts.username && !parts.username->empty()) {
      components.username = percent_decode(*parts.username);
    }
    const auto first = parts.path.find_first_not_of('/');
    components.database = first == std::string::npos ? std::string{} : parts.path.substr(first);
    return components;
  } catch (const std::exception&) {
    return {};
  }
}

std::string SqlUrlService::build_configuration_hash(const SqlConnectionFields& configuration) {
  if (configuration.identifier && !configuration.identifier->empty()) {
    return *configuration.identifier;
  }
  UrlComponents c;
  if (configuration.url && !configuration.url->empty()) {
    c = parse_url_for_hash(*configuration.url);
  } else {
    c = {configuration.driver, configuration.host, configuration.port, configuration.username,
         configuration.database};
  }
  return or_none(c.driver) + ":" + or_none(c.host) + ":" + or_none(c.port) + ":" +
         or_none(c.username) + ":" + or_none(c.database);
}

}  // namespace kivo::sql::service
