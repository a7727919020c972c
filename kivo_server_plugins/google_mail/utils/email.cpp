#include "kivo_server_plugins/google_mail/utils/email.h"

#include <stdexcept>

#include "kivo_server_plugins/common/mime_extensions.h"
#include "kivo_server_plugins/utils/email.h"
#include "platform/mime/encoding.h"
#include "platform/mime/large_buffer.h"

namespace kivo::google_mail::utils {

namespace mime = kivo::mime;

namespace {

std::string read_rest(const kivo::handler::InputFile& file) {
  if (!file.file) return {};
  // Straight into the part's buffer: once sized when the upload's size is known.
  std::string out;
  std::size_t used = 0;
  mime::size_large_buffer(out, file.size > 0 ? static_cast<std::size_t>(file.size) + 1 : 64 * 1024);
  for (;;) {
    if (used == out.size()) mime::size_large_buffer(out, out.size() * 2);
    file.file->read(out.data() + used, static_cast<std::streamsize>(out.size() - used));
    used += static_cast<std::size_t>(file.file->gcount());
    if (!*file.file) break;
  }
  out.resize(used);
  if (file.file->bad()) throw std::runtime_error("Reading an uploaded file failed");
  return out;
}

bool within_lengths(std::string_view address) {
  if (address.size() > MAX_ADDRESS_LENGTH) return false;
  const auto at = address.find('@');
  if (at == std::string_view::npos || at > MAX_LOCAL_PART_LENGTH) return false;
  for (std::size_t start = at + 1;;) {
    const auto dot = address.find('.', start);
    const auto end = dot == std::string_view::npos ? address.size() : dot;
    if (end - start > MAX_LABEL_LENGTH) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Shown in a refusal: a few entries, each cut short.
constexpr std::size_t SHOWN_ENTRIES = 3;
constexpr std::size_t SHOWN_LENGTH = 80;

}  // namespace

void check_recipient_count(std::initializer_list<std::size_t> list_sizes) {
  std::size_t count = 0;
  for (const std::size_t size : list_sizes) count += size;
  if (count > MAX_RECIPIENTS)
    throw std::invalid_argument("Too many recipients: " + std::to_string(count) +
                                " in mail_to, mail_cc and mail_bcc, at most " +
                                std::to_string(MAX_RECIPIENTS) + " are accepted");
}

std::string convert_email_to_str(std::string_view field,
                                 const std::optional<std::vector<std::string>>& mail_to) {
  if (!mail_to || mail_to->empty()) return {};
  std::string bad;
  std::size_t refused = 0;
  for (const auto& address : *mail_to) {
    if (within_lengths(address) && kivo::utils::_is_valid_email_format(address)) continue;
    if (++refused > SHOWN_ENTRIES) continue;
    if (!bad.empty()) bad += ", ";
    bad += "'" + address.substr(0, SHOWN_LENGTH) + (address.size() > SHOWN_LENGTH ? "...'" : "'");
  }
  if (refused > SHOWN_ENTRIES) bad += " and " + std::to_string(refused - SHOWN_ENTRIES) + " more";
  if (!bad.empty()) {
    throw std::invalid_argument("Invalid email address in " + std::string(field) + ": " + bad);
  }
  std::string out;
  for (const auto& address : *mail_to) {
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

void _attach_files_to_message(std::vector<mime::FilePart>& parts,
                              const std::optional<std::vector<kivo::handler::InputFile>>& files) {
  if (!files) return;
  for (const auto& file : *files) {
    const std::string name = file.filename.value_or("");
    parts.push_back(mime::FilePart{name, std::string(kivo::common::media_type_for_filename(name)),
                                   read_rest(file)});
  }
}

mime::Message set_email_message(const EmailMessageFields& f) {
  // Every header value and file name is checked before anything is read or built.
  const std::pair<const char*, std::string> values[] = {{"To", f.mail_to},
                                                        {"From", f.mail_from},
                                                        {"Subject", f.mail_subject.value_or("")},
                                                        {"Cc", f.mail_cc},
                                                        {"Bcc", f.mail_bcc},
                                                        {"In-Reply-To", f.in_reply_to.value_or("")},
                                                        {"References", f.references.value_or("")}};
  for (const auto& [name, value] : values)
    mime::refuse_line_breaks(std::string("The ") + name + " header", value);
  if (f.mail_attachments)
    for (const auto& file : *f.mail_attachments)
      mime::refuse_line_breaks("A file name", file.filename.value_or(""));

  std::string html = kivo::utils::render_html_template(f.mail_body.value_or(""));
  const bool multipart = f.mail_attachments && !f.mail_attachments->empty();
  mime::Message message = mime::Message::html({});
  if (multipart) {
    std::vector<mime::FilePart> parts;
    parts.reserve(f.mail_attachments->size());
    _attach_files_to_message(parts, f.mail_attachments);
    message = mime::Message::mixed(std::move(html), std::move(parts));
  } else {
    message = mime::Message::html(std::move(html));
  }
  message.add_header("To", f.mail_to, mime::HeaderKind::ADDRESS_LIST);
  message.add_header("From", f.mail_from, mime::HeaderKind::MAILBOX);
  message.add_header("Subject", f.mail_subject.value_or(""), mime::HeaderKind::TEXT);
  message.add_header("Cc", f.mail_cc, mime::HeaderKind::ADDRESS_LIST);
  message.add_header("Bcc", f.mail_bcc, mime::HeaderKind::ADDRESS_LIST);
  if (f.in_reply_to && !f.in_reply_to->empty())
    message.add_header("In-Reply-To", *f.in_reply_to, mime::HeaderKind::IDENTIFIERS);
  if (f.references && !f.references->empty())
    message.add_header("References", *f.references, mime::HeaderKind::IDENTIFIERS);
  return message;
}

std::string encode_raw(const mime::Message& message) {
  std::string out;
  message.serialize_base64url([&out](std::size_t n) {
    mime::size_large_buffer(out, n);
    return out.data();
  });
  return out;
}

boost::json::string raw_member(const mime::Message& message) {
  boost::json::string out;
  message.serialize_base64url([&out](std::size_t n) {
    mime::size_large_buffer(out, n);
    return out.data();
  });
  return out;
}

}  // namespace kivo::google_mail::utils
