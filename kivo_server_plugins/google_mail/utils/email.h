#pragma once
// The MIME message of a sent mail or a draft, built from a request's fields.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/string.hpp>

#include "kivo_server_plugins/handler/input.h"
#include "platform/mime/message.h"

namespace kivo::google_mail::utils {

struct EmailMessageFields {
  std::string mail_to;  // header texts made by convert_email_to_str
  std::string mail_cc;
  std::string mail_bcc;
  std::string mail_from;
  std::optional<std::string> mail_subject;
  std::optional<std::string> mail_body;  // plain text or HTML; placed in HTML_TEMPLATE
  std::optional<std::vector<kivo::handler::InputFile>> mail_attachments;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
};

// Single-part text/html without files, multipart/mixed (HTML text, then one part per file) with
// them; headers To, From, Subject, Cc, Bcc always, In-Reply-To and References when not empty.
// std::invalid_argument, before anything is read or built, when a header value or a file name
// holds CR or LF.
kivo::mime::Message set_email_message(const EmailMessageFields& fields);

// Most recipients (To, Cc and Bcc together) Gmail's API takes in one message.
inline constexpr std::size_t MAX_RECIPIENTS = 100;
// RFC 5321 bounds: a whole address, its local part, one domain label.
inline constexpr std::size_t MAX_ADDRESS_LENGTH = 254;
inline constexpr std::size_t MAX_LOCAL_PART_LENGTH = 64;
inline constexpr std::size_t MAX_LABEL_LENGTH = 63;

// std::invalid_argument when the address lists of one mail (their sizes) hold more than
// MAX_RECIPIENTS addresses in all.
void check_recipient_count(std::initializer_list<std::size_t> list_sizes);
inline std::size_t list_size(const std::optional<std::vector<std::string>>& list) {
  return list ? list->size() : 0;
}

// The addresses joined by ", "; "" for an absent or empty list. A list holding an entry that is
// no plain address, or one beyond the RFC 5321 lengths, is refused with std::invalid_argument
// naming `field` and (shortened) the first entries refused.
std::string convert_email_to_str(std::string_view field,
                                 const std::optional<std::vector<std::string>>& mail_to);

// Appends one part per file: the type from the name (case-insensitive extension, else
// application/octet-stream), the bytes read whole from the file's current position.
void _attach_files_to_message(std::vector<kivo::mime::FilePart>& parts,
                              const std::optional<std::vector<kivo::handler::InputFile>>& files);

// The serialised message in URL-safe Base64 with padding: Gmail's `raw`.
std::string encode_raw(const kivo::mime::Message& message);
// The same, made in place as the JSON member it is sent as.
boost::json::string raw_member(const kivo::mime::Message& message);

}  // namespace kivo::google_mail::utils
