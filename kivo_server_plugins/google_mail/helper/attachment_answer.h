#pragma once
// Gmail's answer to users.messages.attachments.get read in pieces as it arrives: the top-level
// "data" text (strict URL-safe Base64) is decoded on the way, so a large attachment is held once
// as bytes, never as the answer's text and a parsed copy beside it.
#include <memory>
#include <string>
#include <string_view>

namespace kivo::google_mail::helper {

inline constexpr const char* NOT_BASE64URL = "The attachment data is not valid base64url";

// Strict URL-safe Base64: the alphabet of RFC 4648 section 5, padding optional but, when given,
// completing the last group; std::invalid_argument(NOT_BASE64URL) for anything else.
std::string decode_base64url_strict(std::string_view text);

class AttachmentAnswerReader {
 public:
  AttachmentAnswerReader();
  ~AttachmentAnswerReader();
  AttachmentAnswerReader(const AttachmentAnswerReader&) = delete;
  AttachmentAnswerReader& operator=(const AttachmentAnswerReader&) = delete;

  // The next piece of the answer; false once it can no longer be a JSON text (reading may stop).
  bool add(std::string_view text);

  enum class Outcome {
    BYTES,            // the last top-level "data" was a text of strict base64url
    NO_DATA,          // no top-level "data" text (also an empty answer, which reads as {})
    BAD_DATA,         // it was a text, but no strict base64url
    NOT_JSON_OBJECT,  // the answer is no JSON object
  };
  Outcome finish();
  // The decoded bytes after BYTES.
  std::string take_bytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::google_mail::helper
