/*
 * Decodes base64url either in one call or out of a JSON answer that arrives in pieces. In the
 * streaming case the reader feeds each piece to a JSON parser, whose events drive a handler that
 * follows depth and the current key and passes the top-level "data" text to a strict decoder.
 * Decoder and handler share one byte buffer, so no full copy of the encoded text is kept. Callers
 * add pieces in order, then finish, and take the bytes only when the outcome is BYTES.
 */
#include "kivo_server_plugins/google_mail/helper/attachment_answer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/codec/codec.h"

namespace kivo::google_mail::helper {

namespace attachment_answer {

// At most this much is reserved on the word of the answer's "size".
constexpr std::int64_t MAX_RESERVE = std::int64_t(48) << 20;

// Strict URL-safe Base64 of text given in pieces, appended to `out`; once the text is found
// invalid nothing more is written.
class StrictDecoder {
 public:
  // Keeps a reference, so the output string must outlive the decoder. Digit, padding and bit
  // counts persist between calls, which lets a group of four be split across pieces.
  explicit StrictDecoder(std::string& out) : out_(out) {}
  void add(std::string_view text) {
    char buffer[4096];
    std::size_t n = 0;
    for (const char c : text) {
      if (invalid_) return;
      ++length_;
      if (c == '=') {
        // A third "=" makes the text invalid, as a group needs two at most.
        invalid_ = ++pads_ > 2;
        continue;
      }
      const int d = kivo::codec::base64_digit(c);
      if (d < 0 || pads_ > 0) {
        invalid_ = true;
        return;
      }
      // Each digit adds six bits and each full eight leave as a byte. For "TWFu" the pending bits
      // go 6, 12 to 4 (M), 10 to 2 (a), 8 to 0 (n). No more than 12 bits are ever pending, so the
      // 24-bit mask loses nothing needed.
      acc_ = ((acc_ << 6) | static_cast<unsigned>(d)) & 0xFFFFFF;
      bits_ += 6;
      if (bits_ >= 8) {
        bits_ -= 8;
        buffer[n++] = static_cast<char>((acc_ >> bits_) & 0xFF);
        if (n == sizeof buffer) {
          out_.append(buffer, n);
          n = 0;
        }
      }
    }
    out_.append(buffer, n);
  }
  // Whether the whole text was strict base64url.
  bool valid() const {
    // Padding must bring the length to a multiple of four, and a single leftover digit holds too
    // few bits for a byte. So "TQ" and "TQ==" pass, while "TQ=" and the five digits "TWFuT" fail.
    const std::size_t digits = length_ - pads_;
    return !invalid_ && !(pads_ > 0 && length_ % 4 != 0) && digits % 4 != 1;
  }

 private:
  std::string& out_;
  std::size_t length_ = 0;
  std::size_t pads_ = 0;
  unsigned acc_ = 0;
  int bits_ = 0;
  bool invalid_ = false;
};

// The parser's events: only the members of the top-level object matter.
struct Handler {
  // The parser takes its size limits from these constants; the largest size_t lifts them, so a
  // long attachment text is not rejected for its length.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Key { OTHER, DATA, SIZE };
  enum class Data { NONE, VALID, INVALID };
  using ec_t = boost::system::error_code;

  std::string bytes;
  Data data = Data::NONE;
  bool top_object = false;
  int depth = 0;
  Key key = Key::OTHER;
  std::string key_text;
  std::optional<StrictDecoder> decoder;

  bool top_value() const { return depth == 1 && top_object; }
  // A value of another kind than a text under the key just read.
  void other_value() {
    // The last "data" counts: a null or number after an earlier text withdraws that text's result,
    // even though its bytes stay in the buffer.
    if (top_value() && key == Key::DATA) data = Data::NONE;
    key = Key::OTHER;
  }
  void data_part(std::string_view s) {
    if (!top_value() || key != Key::DATA) return;
    // The decoder starts with the first piece, even an empty one, so "data": "" counts as valid
    // with zero bytes.
    if (!decoder) {
      bytes.clear();  // a repeated "data": the last one counts
      decoder.emplace(bytes);
    }
    decoder->add(s);
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) top_object = true;
    // Must run before the depth grows, because the object is itself the value of a key one level
    // up. The same holds for arrays.
    other_value();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) {
    other_value();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, ec_t&) {
    // A key can be split between two pieces of the answer, so its parts are collected until on_key
    // delivers the last one.
    key_text.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, ec_t&) {
    key_text.append(s);
    key = !top_value()         ? Key::OTHER
          : key_text == "data" ? Key::DATA
          : key_text == "size" ? Key::SIZE
                               : Key::OTHER;
    key_text.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, ec_t&) {
    data_part(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, ec_t&) {
    data_part(s);
    // A decoder exists only while a top-level "data" text is being read, so other strings leave
    // the result alone.
    if (decoder) {
      data = decoder->valid() ? Data::VALID : Data::INVALID;
      decoder.reset();
    }
    key = Key::OTHER;
    return true;
  }
  bool on_number_part(std::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, ec_t&) {
    // "size" is only a hint that saves reallocations when it comes before "data". A claim of
    // 100000000 reserves just 50331648 bytes, and the buffer still grows if more arrive.
    if (top_value() && key == Key::SIZE && v > 0 && bytes.empty())
      bytes.reserve(static_cast<std::size_t>(std::min(v, MAX_RESERVE)));
    other_value();
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view, ec_t&) {
    other_value();
    return true;
  }
  bool on_double(double, std::string_view, ec_t&) {
    other_value();
    return true;
  }
  bool on_bool(bool, ec_t&) {
    other_value();
    return true;
  }
  bool on_null(ec_t&) {
    other_value();
    return true;
  }
  bool on_comment_part(std::string_view, ec_t&) { return true; }
  bool on_comment(std::string_view, ec_t&) { return true; }
};

}  // namespace attachment_answer

using attachment_answer::Handler;
using attachment_answer::StrictDecoder;

std::string decode_base64url_strict(std::string_view text) {
  std::string out;
  // Enough for unpadded text too: 7 digits give 1 * 3 + 2 = 5, exactly the bytes they decode to.
  out.reserve(text.size() / 4 * 3 + 2);
  StrictDecoder decoder(out);
  decoder.add(text);
  if (!decoder.valid()) throw std::invalid_argument(NOT_BASE64URL);
  return out;
}

struct AttachmentAnswerReader::Impl {
  boost::json::basic_parser<Handler> parser{boost::json::parse_options{}};
  std::size_t received = 0;
  boost::system::error_code ec;
};

AttachmentAnswerReader::AttachmentAnswerReader() : impl_(std::make_unique<Impl>()) {}
AttachmentAnswerReader::~AttachmentAnswerReader() = default;

bool AttachmentAnswerReader::add(std::string_view text) {
  // An error is final: later pieces are ignored and finish reports NOT_JSON_OBJECT.
  if (impl_->ec) return false;
  impl_->received += text.size();
  // The true argument says more input may follow, so a document cut off at the end of this piece
  // is not an error yet.
  const std::size_t used = impl_->parser.write_some(true, text.data(), text.size(), impl_->ec);
  // The parser stops after a whole document: anything but blanks after it is no JSON text.
  if (!impl_->ec && used < text.size()) impl_->ec = boost::json::error::extra_data;
  return !impl_->ec;
}

AttachmentAnswerReader::Outcome AttachmentAnswerReader::finish() {
  // Has to come before the parser is told that the input ended, since zero bytes would otherwise
  // count as broken JSON.
  if (impl_->received == 0) return Outcome::NO_DATA;
  if (!impl_->ec) impl_->parser.write_some(false, nullptr, 0, impl_->ec);
  const Handler& h = impl_->parser.handler();
  // Tested before the data state, because a valid "data" text may have been followed by broken or
  // missing JSON.
  if (impl_->ec || !impl_->parser.done() || !h.top_object) return Outcome::NOT_JSON_OBJECT;
  switch (h.data) {
    case Handler::Data::VALID:
      return Outcome::BYTES;
    case Handler::Data::INVALID:
      return Outcome::BAD_DATA;
    case Handler::Data::NONE:
      break;
  }
  return Outcome::NO_DATA;
}

std::string AttachmentAnswerReader::take_bytes() {
  // Moves the buffer out, so call it once. After outcomes other than BYTES it may hold a partial
  // or withdrawn decoding.
  return std::move(impl_->parser.handler().bytes);
}

}  // namespace kivo::google_mail::helper
