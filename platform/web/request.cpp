/*
 * Turns the raw text of a request into the values handlers ask for: headers, query parameters,
 * cookies, form fields and uploaded files. Nothing is cached: each accessor of Request parses the
 * stored headers, query or body again on every call, so a caller needing several values does
 * better to keep the result. Query strings and url-encoded bodies share parse_urlencoded, which
 * relies on percent_decode; multipart bodies go to parse_multipart. Where a name repeats,
 * single-value lookups give the last one.
 */
#include "platform/web/request.h"
#include "platform/codec/codec.h"

#include <algorithm>
#include <sstream>

#include "platform/web/multipart.h"

namespace kivo::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One pass, so decoded output is never decoded again: "%2541" gives "%41". With keep_separators
// "a%2Fb%20c" becomes "a%2Fb c", and an encoded slash cannot be mistaken for a path separator.
std::string percent_decode(std::string_view text, bool plus_as_space, bool keep_separators) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      const int value = hi * 16 + lo;
      // The signs are tested first because value means nothing when either digit is -1.
      if (hi >= 0 && lo >= 0 && !(keep_separators && (value == '/' || value == '%'))) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    // After a bad escape only the "%" is copied and the scan goes on at the next character:
    // "%4%41" gives "%4A". A "+" that came from "%2B" never reaches this line, so it stays a plus.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits before decoding, so "%26" and "%3D" inside a value do not act as separators. Only the
// first "=" divides a piece: "a=b=c" gives "a" and "b=c".
Params parse_urlencoded(std::string_view text) {
  Params out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    out.emplace_back(
        percent_decode(piece.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true));
  }
  return out;
}

std::string encode_urlencoded(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Testing the output works even when the first name is empty, since every pair writes at least
    // "=".
    if (!out.empty()) out.push_back('&');
    out += codec::form_encode(name);
    out.push_back('=');
    out += codec::form_encode(value);
  }
  return out;
}

std::string UploadedFile::read_all() const {
  if (!file) return {};
  // An earlier read may have left the end or fail state set, and seekg does nothing on a failed
  // stream.
  file->clear();
  file->seekg(0);
  std::ostringstream out;
  out << file->rdbuf();
  return out.str();
}

UploadedFile UploadedFile::from_memory(std::string field_name, std::optional<std::string> filename,
                                       std::string content, Headers headers) {
  UploadedFile f;
  f.field_name = std::move(field_name);
  f.filename = std::move(filename);
  f.headers = std::move(headers);
  f.content_type = find_header(f.headers, "content-type");
  // The size must be taken before the content is moved into the stream.
  f.size = content.size();
  f.file = std::make_shared<std::istringstream>(std::move(content));
  return f;
}

std::optional<std::string> MultipartForm::field(std::string_view name) const {
  const auto found = std::find_if(fields.rbegin(), fields.rend(),
                                  [name](const auto& f) { return f.first == name; });
  return found == fields.rend() ? std::nullopt : std::optional<std::string>(found->second);
}

// The pointers lead into this form's files: they hold only while the form lives and that vector is
// unchanged.
std::vector<const UploadedFile*> MultipartForm::files_named(std::string_view name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& f : files) {
    if (f.field_name == name) out.push_back(&f);
  }
  return out;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  const auto found = std::find_if(headers.rbegin(), headers.rend(),
                                  [name](const auto& h) { return iequals(h.first, name); });
  return found == headers.rend() ? std::nullopt : std::optional<std::string>(found->second);
}

// The new header goes to the end, whatever place the old ones had. The name must not view text in
// these headers, as it is copied only after the erase.
void replace_header(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

void Request::set_header(std::string_view name, std::string value) {
  replace_header(headers, name, std::move(value));
}

Params Request::query() const { return parse_urlencoded(raw_query); }

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (auto& [n, v] : query()) {
    if (n == name) found = std::move(v);
  }
  return found;
}

std::map<std::string, std::string> Request::cookies() const {
  std::map<std::string, std::string> out;
  for (const auto& [n, v] : headers) {
    if (!iequals(n, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view chunk = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      std::size_t eq = chunk.find('=');
      std::string_view key =
          eq == std::string_view::npos ? std::string_view{} : trim_ows(chunk.substr(0, eq));
      // A chunk without "=" is kept as a value under the empty name.
      std::string_view val = trim_ows(eq == std::string_view::npos ? chunk : chunk.substr(eq + 1));
      if (key.empty() && val.empty()) continue;
      // The size check keeps a lone quote, which is both front and back, from being cut to a
      // negative length.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      out[std::string(key)] = std::string(val);
    }
  }
  return out;
}

// Whatever is not multipart, a missing Content-Type included, is read as url-encoded.
Params Request::form() const {
  std::string type = header("content-type").value_or("");
  // Drops parameters such as the boundary before comparing. The view points into type, which must
  // outlive it.
  std::string_view media = trim_ows(std::string_view(type).substr(0, type.find(';')));
  if (iequals(media, "multipart/form-data")) return multipart().fields;
  return parse_urlencoded(body);
}

MultipartForm Request::multipart() const {
  return parse_multipart(header("content-type").value_or(""), body);
}

std::string Request::base_url() const {
  return scheme + "://" + header("host").value_or("") + root_path;
}

}  // namespace kivo::web
