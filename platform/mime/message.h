#pragma once
// An e-mail message written the way mail readers expect it: CRLF line ends, headers in the
// order they were set, RFC 2047 words for text outside ASCII, an HTML text body or a
// multipart/mixed body of an HTML text and file parts.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::mime {

// How a header value is written.
enum class HeaderKind {
  TEXT,          // unstructured (Subject): encoded words when not ASCII or too long
  ADDRESS_LIST,  // addresses joined by ", ", folded between them
  MAILBOX,       // one address, optionally "Display Name <address>"; only the name is encoded
  IDENTIFIERS,   // message ids separated by blanks (In-Reply-To, References), folded at blanks
};

struct Header {
  std::string name;
  std::string value;
  HeaderKind kind = HeaderKind::TEXT;
};

struct FilePart {
  std::string filename;    // the client's name, any UTF-8
  std::string media_type;  // "type/subtype"
  std::string content;     // the bytes
};

class Message {
 public:
  // A single-part text/html message (charset utf-8, Base64).
  static Message html(std::string text);
  // A multipart/mixed message: the HTML text first, then the files in order.
  static Message mixed(std::string html_text, std::vector<FilePart> files);

  // Appends a header; std::invalid_argument when the value holds CR or LF.
  void add_header(std::string name, std::string value, HeaderKind kind = HeaderKind::TEXT);
  const std::vector<Header>& headers() const { return headers_; }

  // The whole message as bytes.
  std::string serialize() const;
  // The same bytes in URL-safe Base64 with padding, written straight into the buffer that
  // `allocate(size)` answers (size characters), without the message text in between.
  void serialize_base64url(const std::function<char*(std::size_t)>& allocate) const;

 private:
  Message() = default;
  struct Layout;
  Layout layout() const;
  template <class Sink>
  void write(const Layout& layout, Sink& sink) const;
  bool multipart_ = false;
  std::string html_;
  std::vector<FilePart> files_;
  std::vector<Header> headers_;
};

// Throws std::invalid_argument naming `what` when `value` holds CR or LF.
void refuse_line_breaks(std::string_view what, std::string_view value);

// The Content-Disposition value of an attachment: attachment; filename="name" for printable
// ASCII names (quote and backslash escaped), else the RFC 2231 form filename*=utf-8''...
std::string attachment_disposition(std::string_view filename);

// A header line (name, ": ", value, CRLF) with the value encoded and folded for its kind.
std::string format_header(const Header& header);

}  // namespace kivo::mime
