#include "kivo_server_plugins/common/cache.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"
#include "platform/http_client/client.h"
#include "platform/log/logger.h"

namespace kivo::common {

namespace json = boost::json;

namespace {

// Cached results nest deeper than the parser's default of 32 levels.
const json::parse_options DEEP_JSON = [] {
  json::parse_options options;
  options.max_depth = 256;
  return options;
}();

// Decodes one UTF-8 sequence at `i`; -1 when it is invalid.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  long cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  const long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

void hex4(std::string& out, unsigned v) {
  out += "\\u";
  kivo::codec::append_hex(out, static_cast<unsigned char>(v >> 8));
  kivo::codec::append_hex(out, static_cast<unsigned char>(v));
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const long cp = next_code_point(s, i);
    if (cp < 0) throw std::invalid_argument("text is not valid UTF-8");
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      const long v = cp - 0x10000;
      hex4(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      hex4(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      hex4(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      const char* sep = "";
      for (const auto& m : v.get_object()) {
        out += sep;
        write_string(out, m.key());
        out += ": ";
        write(out, m.value());
        sep = ", ";
      }
      out += '}';
      return;
    }
    case json::kind::array: {
      out += '[';
      const char* sep = "";
      for (const auto& e : v.get_array()) {
        out += sep;
        write(out, e);
        sep = ", ";
      }
      out += ']';
      return;
    }
    case json::kind::string:
      write_string(out, v.get_string());
      return;
    case json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
        const std::string_view text(buffer, end - buffer);
        out += text;
        if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      }
      return;
    }
    default:
      out += json::serialize(v);
      return;
  }
}

// Markers for the literals NaN, Infinity and -Infinity. Their 0xFF byte never occurs in text
// that passed the UTF-8 check, so no real string can be taken for one.
constexpr std::string_view NAN_MARK =
    "\xff"
    "NaN";
constexpr std::string_view INF_MARK =
    "\xff"
    "Inf";
constexpr std::string_view NEG_INF_MARK =
    "\xff"
    "-Inf";

// The text with every NaN, Infinity and -Infinity outside strings written as a marker string;
// nothing when it holds none.
std::optional<std::string> mark_non_finite(std::string_view text) {
  std::string out;
  bool found = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    std::string_view mark;
    std::size_t length = 0;
    for (auto [literal, m] : {std::pair{std::string_view("NaN"), NAN_MARK},
                              {"Infinity", INF_MARK},
                              {"-Infinity", NEG_INF_MARK}}) {
      if (text.substr(i, literal.size()) == literal) {
        mark = m;
        length = literal.size();
      }
    }
    if (length > 0) {
      out += '"';
      out += mark;
      out += '"';
      i += length - 1;
      found = true;
      continue;
    }
    if (c == '"') in_string = true;
    out += c;
  }
  if (!found) return std::nullopt;
  return out;
}

// Writes the numbers back in place of their markers; false when a marker stood where no value
// can be (an unquoted NaN as an object key), so the text is not what it seemed.
bool restore_non_finite(json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& m : *o) {
      if (m.key().find('\xff') != json::string_view::npos) return false;
      if (!restore_non_finite(m.value())) return false;
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a)
      if (!restore_non_finite(e)) return false;
  } else if (const auto* s = v.if_string()) {
    if (*s == NAN_MARK)
      v = std::nan("");
    else if (*s == INF_MARK)
      v = HUGE_VAL;
    else if (*s == NEG_INF_MARK)
      v = -HUGE_VAL;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (next_code_point(text, i) < 0) return false;
  return true;
}

std::string write_ascii_json(const json::value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string serialize_cache_data(const json::value& data) {
  if (data.is_string()) return std::string(data.get_string());
  return write_ascii_json(data);
}

std::string serialize_cache_data(std::string_view text) { return std::string(text); }

json::value deserialize_cache_data(std::string_view data) {
  if (!is_valid_utf8(data)) throw std::invalid_argument("cached value is not valid UTF-8");
  boost::system::error_code ec;
  json::value parsed = json::parse(data, ec, {}, DEEP_JSON);
  if (!ec) return parsed;
  if (auto marked = mark_non_finite(data)) {
    json::parse_options options = DEEP_JSON;
    options.allow_invalid_utf8 = true;  // the markers' own byte
    parsed = json::parse(*marked, ec, {}, options);
    if (!ec && restore_non_finite(parsed)) return parsed;
  }
  return json::string(data);
}

std::optional<json::value> parse_cached_json(std::string_view stored) {
  boost::system::error_code ec;
  json::value value = json::parse(stored, ec, {}, kivo::http::answer_parse_options());
  if (ec) return std::nullopt;
  return value;
}

void log_unreadable_cached(std::string_view kind) {
  static const auto log = kivo::log::named("kivo_server_plugins.common.cache");
  log->warn("A cached {} cannot be read; it is made again", kind);
}

}  // namespace kivo::common
