/*
 * Turns a JSON value into text through two recursive writers that append to one string. The first
 * serves the compact and spaced forms, which differ only in the separators passed in, and copies
 * bytes from 0x7F up unchanged. The second lays out containers over indented lines, decodes UTF-8
 * to escape what is not printable ASCII, and hands numbers, booleans and null to the first.
 */
#include "platform/json_text/writer.h"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/codec/codec.h"

namespace kivo::json_text {
namespace {

namespace json = boost::json;

// Index of the first byte from `i` on that JSON text must escape ('"', '\\', below 0x20), or
// text.size(). Long texts (Base64 artifacts) are scanned sixteen bytes at a time.
std::size_t next_escape(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // Loads whole blocks only, so no read passes the end of the text; the byte loop below takes the
  // rest, or everything without SSE2.
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned minimum with 0x1F equals the byte itself only for 0 to 0x1F. A signed
    // comparison would count bytes from 0x80 up as negative and so as control characters.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, below_space), block));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a mask of
    // 0x0108 gives i + 3.
    if (const int mask = _mm_movemask_epi8(hits)) return i + __builtin_ctz(mask);
  }
#endif
  for (; i < n; ++i)
    if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') return i;
  return n;
}

// The two-character escape of '"', '\\' and the control characters that have one; empty for
// any other byte.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  // Copies the stretch before each escape in one piece. In a"b the hit is at 1: a is copied, the
  // quote escaped, run becomes 2, and the append after the loop adds b.
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, run)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const auto escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else {
      out += "\\u00";
      kivo::codec::append_hex(out, c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// The length of the compact text when no character needs escaping: the output is sized once,
// and large answers are not copied on each doubling.
std::size_t estimated_size(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object: {
      // Two braces, then per member the key, its two quotes, a colon and a comma: {"a":true}
      // counts 2 + 1 + 4 + 5 = 12 for 10 characters.
      std::size_t n = 2;
      for (const auto& member : value.get_object())
        n += member.key().size() + 4 + estimated_size(member.value());
      return n;
    }
    case json::kind::array: {
      std::size_t n = 2;
      for (const auto& item : value.get_array()) n += 1 + estimated_size(item);
      return n;
    }
    case json::kind::string:
      return value.get_string().size() + 2;
    case json::kind::int64:
    case json::kind::uint64:
      // The longest 64-bit integers, such as -9223372036854775808, take 20 characters.
      return 20;
    case json::kind::double_:
      // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters.
      return 24;
    default:
      return 5;
  }
}

template <class N>
void write_integer(std::string& out, N number) {
  // At most 20 characters are written, so to_chars cannot run out of room and its error code needs
  // no check.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void write_double(std::string& out, double number) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  // 3.0 arrives here as 3 and gains ".0"; 1e+20 holds an e and stays as it is.
  const std::string_view text(buffer, end - buffer);
  out += text;
  // Keeps a whole double a double for readers that tell them apart.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Both separators pass unchanged to every level, and the call depth follows the nesting of the
// value.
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

// ---- indented, ASCII-only

void write_u16(std::string& out, unsigned unit) {
  out += "\\u";
  kivo::codec::append_hex(out, static_cast<unsigned char>(unit >> 8));
  kivo::codec::append_hex(out, static_cast<unsigned char>(unit));
}

void write_ascii_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (const auto escape = short_escape(c); !escape.empty())
        out += escape;
      else if (c < 0x20 || c == 0x7F)
        write_u16(out, c);
      else
        out += static_cast<char>(c);
      continue;
    }
    // The length is at least 1 even for a bad byte, so the loop always moves on.
    const auto [cp, length] = decode_utf8(text, i);
    i += length;
    if (cp < 0x10000) {
      write_u16(out, cp);
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
      // give 0xDE00.
      const unsigned v = cp - 0x10000;
      write_u16(out, 0xD800 + (v >> 10));
      write_u16(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// depth is the level of the value's own brackets: items start at depth + 1 and the closing bracket
// returns to depth.
void write_indented(std::string& out, const json::value& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    // A negative indent would turn into a huge count in this cast, so it must be 0 or more; 0
    // gives line breaks without blanks.
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  // One item a line, a level deeper; none: "{}" or "[]".
  const auto items = [&](const auto& container, char open, char close, const auto& write_item) {
    out += open;
    if (!container.empty()) {
      bool first = true;
      for (const auto& item : container) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_item(item);
      }
      newline(depth);
    }
    out += close;
  };
  switch (value.kind()) {
    case json::kind::object:
      return items(value.get_object(), '{', '}', [&](const json::key_value_pair& member) {
        write_ascii_string(out, member.key());
        out += ": ";
        write_indented(out, member.value(), indent, depth + 1);
      });
    case json::kind::array:
      return items(value.get_array(), '[', ']',
                   [&](const json::value& item) { write_indented(out, item, indent, depth + 1); });
    case json::kind::string:
      write_ascii_string(out, value.get_string());
      return;
    default:
      // No container gets here, so the separators go unused.
      write(out, value, ",", ":");
  }
}

}  // namespace

std::pair<unsigned, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned c = b(i);
  std::size_t n = 0;
  unsigned cp = 0, min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 only values past
  // U+10FFFF, so both fall to the last branch. ASCII bytes would too, which is why callers handle
  // them first.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut short uses up one byte only, so the bytes after it are decoded afresh.
  if (i + n > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80), values past U+10FFFF (F4 90 80 80) and UTF-16 surrogates
  // (ED A0 80).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

void append_compact(std::string& out, const json::value& value) { write(out, value, ",", ":"); }

std::string compact(const json::value& value) {
  std::string out;
  // Slack for escapes (line ends in texts): pages of a large buffer that are never written are
  // never touched, so over-sizing costs less than one growth.
  const std::size_t estimate = estimated_size(value);
  // An estimate of 800 reserves 964. It is no limit: with more escapes the string simply grows.
  out.reserve(estimate + estimate / 8 + 64);
  append_compact(out, value);
  return out;
}

std::string spaced(const json::value& value) {
  std::string out;
  write(out, value, ", ", ": ");
  return out;
}

std::string indented_ascii(const json::value& value, int indent) {
  std::string out;
  write_indented(out, value, indent, 0);
  return out;
}

}  // namespace kivo::json_text
