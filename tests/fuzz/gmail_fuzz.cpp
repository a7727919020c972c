// Gmail answers and message headers: body decoding never fails but for characters outside
// ASCII, never changes its input, and a decoded value re-encodes to the digits it came from;
// header values without line breaks always come out as lines of at most 998 octets with CRLF
// only where they are folded. An attachment answer read in pieces gives what parsing it whole
// and decoding its "data" gives.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google_mail/helper/attachment_answer.h"
#include "kivo_server_plugins/google_mail/helper/common.h"
#include "platform/codec/codec.h"
#include "platform/json_text/numbers.h"
#include "platform/mime/encoding.h"
#include "platform/mime/message.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool ascii = kivo::mime::is_ascii(input);
  try {
    const auto bytes = kivo::google_mail::helper::decode_base64url_lenient(input);
    if (!ascii) __builtin_trap();
    if (bytes) {
      // Digits only, complete groups: the canonical encoding comes back.
      bool digits_only = true;
      for (const char c : input)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
          digits_only = false;
      if (digits_only && input.size() % 4 == 0) {
        auto again = kivo::codec::base64url_encode(*bytes, true);
        if (again != input) __builtin_trap();
      }
    }
  } catch (const std::invalid_argument&) {
    if (ascii) __builtin_trap();
  }

  boost::system::error_code ec;
  const json::value parsed = json::parse(input, ec);
  // A literal beyond a double's range (0e+9555555) parses as NaN, which never equals its copy.
  if (!ec && parsed.is_object() && !kivo::json_text::out_of_range_number(input)) {
    const json::object before = parsed.as_object();
    try {
      kivo::google_mail::helper::decode_email_body(before);
    } catch (const std::invalid_argument&) {
    }
    if (before != parsed.as_object()) __builtin_trap();
  }

  {
    using Reader = kivo::google_mail::helper::AttachmentAnswerReader;
    Reader reader;
    // Pieces of a length the input's first byte chooses.
    const std::size_t piece = size > 0 ? data[0] % 7 + 1 : 1;
    for (std::size_t at = 0; at < size; at += piece)
      if (!reader.add(input.substr(at, piece))) break;
    const Reader::Outcome outcome = reader.finish();
    Reader::Outcome expected = Reader::Outcome::NOT_JSON_OBJECT;
    std::string bytes;
    if (size == 0) {
      expected = Reader::Outcome::NO_DATA;
    } else if (!ec && parsed.is_object()) {
      const auto* member = parsed.as_object().if_contains("data");
      expected = Reader::Outcome::NO_DATA;
      if (member != nullptr && member->is_string()) {
        try {
          bytes = kivo::google_mail::helper::decode_base64url_strict(member->as_string());
          expected = Reader::Outcome::BYTES;
        } catch (const std::invalid_argument&) {
          expected = Reader::Outcome::BAD_DATA;
        }
      }
    }
    if (outcome != expected) __builtin_trap();
    if (outcome == Reader::Outcome::BYTES && reader.take_bytes() != bytes) __builtin_trap();
  }

  if (!kivo::mime::has_line_break(input)) {
    for (const auto kind : {kivo::mime::HeaderKind::TEXT, kivo::mime::HeaderKind::ADDRESS_LIST,
                            kivo::mime::HeaderKind::MAILBOX, kivo::mime::HeaderKind::IDENTIFIERS}) {
      const std::string line = kivo::mime::format_header({"Subject", std::string(input), kind});
      std::size_t start = 0;
      while (start < line.size()) {
        const auto end = line.find("\r\n", start);
        if (end == std::string::npos) __builtin_trap();  // every line ends in CRLF
        if (end - start > 998) __builtin_trap();
        if (line.substr(start, end - start).find_first_of("\r\n") != std::string::npos)
          __builtin_trap();
        start = end + 2;
        if (start < line.size() && line[start] != ' ')
          __builtin_trap();  // folds go on with a blank
      }
    }
    kivo::mime::attachment_disposition(input);
  }
  return 0;
}
