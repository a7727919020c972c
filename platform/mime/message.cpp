/*
 * Builds the bytes of a message by running write() twice over the same data: first into a
 * CountingSink to learn the exact size, then into a sink that fills a buffer allocated for that
 * size. layout() runs once before both passes, because it draws a random boundary and the two
 * passes have to produce identical text. It prepares the headers and the HTML part of a multipart
 * message, while single-part HTML and file contents stay in the Message and are encoded as they
 * are written. Header values are checked for line breaks when they are added and get their
 * encoding from format_header() when the layout is made.
 */
#include "platform/mime/message.h"

#include <algorithm>
#include <stdexcept>

#include "platform/codec/codec.h"
#include "platform/mime/encoding.h"

namespace kivo::mime {

namespace {

// RFC 5322 2.1.1: at most 998 octets per line; lines are folded to stay near 78.
constexpr std::size_t MAX_LINE = 998;
constexpr std::size_t FOLD_AT = 78;

// Twelve random bytes give 24 hex digits, so with the 7-character prefix a boundary has 31
// characters, within the 70 that MIME allows.
std::string random_boundary() {
  return "=_kivo_" + kivo::codec::hex_encode(kivo::codec::random_bytes(12));
}

// Holds for signed and unsigned char alike: a byte above 0x7F is either negative and fails the
// lower bound or too large for the upper one. An empty string passes.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Whether ASCII text can go as 7bit: no line longer than 998 octets, no bare CR, no NUL.
bool fits_7bit(std::string_view text) {
  // Octets of the current line without its line end: 998 characters before a CRLF pass, 999 do
  // not. Bytes above 0x7F are not looked at, so the caller tests is_ascii() first.
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return false;
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      continue;
    }
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (++line > MAX_LINE) return false;
  }
  return true;
}

// LF and CRLF line ends as CRLF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only an LF without a CR before it gets one: "a\nb\r\n" becomes "a\r\nb\r\n". A bare CR would
    // pass through, but fits_7bit() has ruled it out for the text that html_part() sends here.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Words separated by `separator`, folded onto continuation lines once a line passes FOLD_AT.
std::string fold(std::string_view name, std::string_view value, std::string_view separator) {
  std::string out;
  // The value starts after the name, the colon and a blank, so for "To" the count begins at 4.
  std::size_t column = name.size() + 2;
  std::size_t start = 0;
  bool first = true;
  // The bound includes value.size(), so a value that ends in a separator yields one last empty
  // word and keeps that separator. An empty value gives one empty word and an empty result.
  while (start <= value.size()) {
    auto end = value.find(separator, start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view word = value.substr(start, end - start);
    if (!first) {
      std::string_view sep = separator;
      // The blank of the separator becomes the fold's white space.
      const bool ends_blank = !sep.empty() && sep.back() == ' ';
      // The limit is tested before the word is written, so a word moves whole to the next line. A
      // word longer than the limit is not split and makes a longer line.
      if (column + sep.size() + word.size() > FOLD_AT && ends_blank) {
        out += sep.substr(0, sep.size() - 1);
        out += "\r\n ";
        // The blank that opens the continuation line already takes one column.
        column = 1;
      } else {
        out += sep;
        column += sep.size();
      }
    }
    out += word;
    column += word.size();
    first = false;
    if (end == value.size()) break;
    start = end + separator.size();
  }
  return out;
}

std::string encode_text(std::string_view name, std::string_view value) {
  // ASCII text stays on one unfolded line while the whole header line fits in 998 octets:
  // "Subject" leaves 998 - 9 = 989 for the value. Longer ASCII text becomes encoded words, which
  // can be broken over lines.
  if (is_ascii(value) && name.size() + 2 + value.size() <= MAX_LINE) return std::string(value);
  return encoded_words(value, name.size() + 2);
}

// The address in angle brackets has to stay readable to mail software, so encoding touches just
// the display name. The last "<" is taken as its start, since a display name may hold one too.
std::string encode_mailbox(std::string_view name, std::string_view value) {
  const auto open = value.rfind('<');
  if (value.empty() || value.back() != '>' || open == std::string_view::npos) {
    return is_ascii(value) ? std::string(value) : encoded_words(value, name.size() + 2);
  }
  std::string_view display = value.substr(0, open);
  while (!display.empty() && display.back() == ' ') display.remove_suffix(1);
  std::string_view address = value.substr(open);
  // Nothing needs encoding here, so the value goes out as given, with its quotes and spacing.
  if (display.empty() || is_ascii(display)) return std::string(value);
  return encoded_words(display, name.size() + 2) + " " + std::string(address);
}

// The result ends with the empty line that closes the part's headers, so the body can be appended
// directly.
std::string part_headers(std::string_view type_line, std::string_view encoding,
                         std::string_view disposition = {}) {
  std::string out = "Content-Type: ";
  out += type_line;
  out += "\r\nContent-Transfer-Encoding: ";
  out += encoding;
  out += "\r\n";
  if (!disposition.empty()) {
    out += "Content-Disposition: ";
    out += disposition;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The HTML part of a multipart message: us-ascii 7bit, us-ascii quoted-printable for ASCII text
// 7bit cannot carry, utf-8 Base64 otherwise.
std::string html_part(std::string_view html) {
  // Comes before fits_7bit(), which would let bytes above 0x7F through.
  if (!is_ascii(html)) {
    return part_headers("text/html; charset=\"utf-8\"", "base64") + base64_encode(html);
  }
  if (fits_7bit(html)) return part_headers("text/html; charset=\"us-ascii\"", "7bit") + crlf(html);
  return part_headers("text/html; charset=\"us-ascii\"", "quoted-printable") +
         quoted_printable_encode(html);
}

}  // namespace

// A CR or LF inside a value would end the header line early and turn the rest into a header or
// body of its own.
void refuse_line_breaks(std::string_view what, std::string_view value) {
  if (has_line_break(value)) {
    throw std::invalid_argument(std::string(what) + " must not contain a line break (CR or LF)");
  }
}

std::string attachment_disposition(std::string_view filename) {
  if (printable_ascii(filename) && filename.size() < 900) {
    std::string quoted;
    for (const char c : filename) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"";
  }
  // RFC 2231, in sections of whole UTF-8 sequences (no %XX triple or sequence split).
  constexpr std::size_t SECTION = 50;
  std::vector<std::string> sections(1);
  std::size_t i = 0;
  while (i < filename.size()) {
    const auto lead = static_cast<unsigned char>(filename[i]);
    // The lead byte tells the length of the UTF-8 sequence. ASCII and stray continuation bytes
    // count as one byte, and the next line clips a sequence cut off at the end of the name.
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, filename.size() - i);
    std::string encoded = rfc2231_value(filename.substr(i, n)).substr(7);  // without utf-8''
    // A two-byte letter becomes 6 characters such as %C3%A9, so eight of them fill 48 and a ninth,
    // at 54, opens a new section.
    if (!sections.back().empty() && sections.back().size() + encoded.size() > SECTION)
      sections.emplace_back();
    sections.back() += encoded;
    i += n;
  }
  // A single section carries no number. Several are written as filename*0*, filename*1* and so on,
  // and the charset prefix stands in the first one alone.
  if (sections.size() == 1) return "attachment; filename*=utf-8''" + sections[0];
  std::string out = "attachment";
  for (std::size_t k = 0; k < sections.size(); ++k) {
    out += ";\r\n filename*" + std::to_string(k) + "*=" + (k == 0 ? "utf-8''" : "") + sections[k];
  }
  return out;
}

std::string format_header(const Header& header) {
  std::string value;
  switch (header.kind) {
    case HeaderKind::TEXT:
      value = encode_text(header.name, header.value);
      break;
    case HeaderKind::ADDRESS_LIST:
      value = fold(header.name, header.value, ", ");
      break;
    case HeaderKind::MAILBOX:
      value = encode_mailbox(header.name, header.value);
      break;
    case HeaderKind::IDENTIFIERS:
      value = is_ascii(header.value) ? fold(header.name, header.value, " ")
                                     : encoded_words(header.value, header.name.size() + 2);
      break;
  }
  std::string out = header.name;
  out += ':';
  // An empty value leaves "Name:" without a trailing blank.
  if (!value.empty()) out += ' ';
  out += value;
  out += "\r\n";
  return out;
}

Message Message::html(std::string text) {
  Message m;
  m.html_ = std::move(text);
  return m;
}

Message Message::mixed(std::string html_text, std::vector<FilePart> files) {
  // File names and media types go into part headers and are checked before the message is built.
  // The content needs no check because it is sent as Base64.
  for (const auto& f : files) {
    refuse_line_breaks("A file name", f.filename);
    refuse_line_breaks("A media type", f.media_type);
  }
  Message m;
  m.multipart_ = true;
  m.html_ = std::move(html_text);
  m.files_ = std::move(files);
  return m;
}

void Message::add_header(std::string name, std::string value, HeaderKind kind) {
  // Runs before the header is stored, so a refused value leaves the message unchanged.
  refuse_line_breaks("The " + name + " header", value);
  headers_.push_back({std::move(name), std::move(value), kind});
}

// What a serialisation writes besides the bodies it encodes on the way: the top headers, the
// HTML part of a multipart message and the boundary found in neither.
struct Message::Layout {
  std::string head;
  std::string html_part;
  std::string boundary;
};

Message::Layout Message::layout() const {
  Layout l;
  if (!multipart_) {
    l.head =
        "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
        "MIME-Version: 1.0\r\n";
  } else {
    l.html_part = html_part(html_);
    // File parts are Base64 lines and headers of our own making: the boundary ("=_" in it) can
    // only clash with the HTML part.
    do {
      // Drawn again while the HTML part contains it, since a 7bit HTML body is sent as plain text
      // and may hold any ASCII string.
      l.boundary = random_boundary();
    } while (l.html_part.find(l.boundary) != std::string::npos);
    l.head =
        "Content-Type: multipart/mixed; boundary=\"" + l.boundary + "\"\r\nMIME-Version: 1.0\r\n";
  }
  for (const auto& h : headers_) l.head += format_header(h);
  // The empty line that separates the headers from the body.
  l.head += "\r\n";
  return l;
}

template <class Sink>
void Message::write(const Layout& l, Sink& sink) const {
  // Both passes have to ask the sink for the same pieces in the same order, or the counted size no
  // longer matches what is written.
  sink.text(l.head);
  if (!multipart_) {
    sink.base64_lines(html_);
    sink.text("\r\n");
    return;
  }
  const auto delimiter = [&](std::string_view end = "\r\n") {
    sink.text("--");
    sink.text(l.boundary);
    sink.text(end);
  };
  delimiter();
  sink.text(l.html_part);
  // Base64 output has no line break after its last line, and a delimiter must start on a line of
  // its own. MIME counts this CRLF as part of the delimiter that follows, not of the body.
  sink.text("\r\n");
  for (const auto& f : files_) {
    delimiter();
    sink.text(part_headers(f.media_type, "base64", attachment_disposition(f.filename)));
    sink.base64_lines(f.content);
    sink.text("\r\n");
  }
  // The closing delimiter has two more hyphens after the boundary, which tells readers that no
  // part follows.
  delimiter("--\r\n");
}

namespace {

struct CountingSink {
  std::size_t size = 0;
  void text(std::string_view s) { size += s.size(); }
  // Uses the same default line length as the base64_write() and Base64 block calls of the other
  // sinks, which keeps the count exact.
  void base64_lines(std::string_view bytes) { size += base64_size(bytes.size()); }
};

// Moves `out` forward without checking an end: the buffer must have the size CountingSink found
// for the same layout.
struct WritingSink {
  char* out;
  void text(std::string_view s) { out = std::copy(s.begin(), s.end(), out); }
  void base64_lines(std::string_view bytes) { out = base64_write(out, bytes); }
};

// Base64 lines go through a small buffer on their way to the outer URL-safe encoding.
struct Base64UrlSink {
  Base64UrlWriter writer;
  void text(std::string_view s) { writer.add(s); }
  void base64_lines(std::string_view bytes) {
    constexpr std::size_t LINE_BYTES = 57;  // one 76-character line
    constexpr std::size_t LINES = 256;
    // A full block of 57 * 256 = 14592 bytes gives 256 lines of 76 characters and 255 CRLF between
    // them, 19966 in all. The CRLF put before later blocks brings that to 19968, exactly 78 * 256.
    char buffer[(76 + 2) * LINES];
    for (std::size_t i = 0; i < bytes.size(); i += LINE_BYTES * LINES) {
      // A full block is a multiple of 3 bytes, so padding can appear in the last block alone and
      // the blocks join into the same text as one encoding of the whole.
      const auto block = bytes.substr(i, LINE_BYTES * LINES);
      char* end = buffer;
      if (i > 0) {
        *end++ = '\r';
        *end++ = '\n';
      }
      end = base64_write(end, block);
      writer.add(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
  }
};

}  // namespace

std::string Message::serialize() const {
  const Layout l = layout();
  CountingSink counter;
  write(l, counter);
  std::string out(counter.size, '\0');
  WritingSink sink{out.data()};
  write(l, sink);
  return out;
}

void Message::serialize_base64url(const std::function<char*(std::size_t)>& allocate) const {
  const Layout l = layout();
  CountingSink counter;
  write(l, counter);
  // Rounds up to whole groups of 4 characters: 4 message bytes need (4 + 2) / 3 * 4 = 8.
  // `allocate` is called once, before any output.
  Base64UrlSink sink{Base64UrlWriter(allocate((counter.size + 2) / 3 * 4))};
  write(l, sink);
  // Writes the last bytes that did not fill a group of three, with their padding; without it the
  // end of the message could be missing.
  sink.writer.finish();
}

}  // namespace kivo::mime
