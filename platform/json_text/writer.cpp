#include "platform/json_text/writer.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kivo::json_text {
namespace {

namespace json = boost::json;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

template <class N>
void write_integer(std::string& out, N number) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void write_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  const std::string_view text(buffer, end - buffer);
  out += text;
  // Keeps a whole double a double for readers that tell them apart.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write(std::string& out, const json::value& value, std::string_view comma,
           std::string_view colon) {
  switch (value.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += comma;
        first = false;
        write_string(out, member.key());
        out += colon;
        write(out, member.value(), comma, colon);
      }
      out += '}';
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += comma;
        first = false;
        write(out, item, comma, colon);
      }
      out += ']';
      return;
    }
    case json::kind::string:
      write_string(out, value.get_string());
      return;
    case json::kind::int64:
      write_integer(out, value.get_int64());
      return;
    case json::kind::uint64:
      write_integer(out, value.get_uint64());
      return;
    case json::kind::double_:
      write_double(out, value.get_double());
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::null:
      out += "null";
      return;
  }
}

}  // namespace

void append_compact(std::string& out, const json::value& value) { write(out, value, ",", ":"); }

std::string compact(const json::value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string spaced(const json::value& value) {
  std::string out;
  write(out, value, ", ", ": ");
  return out;
}

}  // namespace kivo::json_text
