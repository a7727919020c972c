#include "platform/web/multipart.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/codec/codec.h"

namespace kivo::web {

namespace {

constexpr std::size_t MAX_PARTS = 1000;
constexpr std::size_t MAX_PART_HEADER_BYTES = 16 * 1024;
constexpr std::size_t MAX_BOUNDARY_LENGTH = 70;

struct HeaderParam {
  std::string name;  // lower-cased
  std::string value;
};

// Splits `type; a=b; c="d;e"` into the type and its parameters; quoted values may hold
// ';' and backslash escapes.
std::string_view split_params(std::string_view text, std::vector<HeaderParam>& params) {
  std::size_t semi = text.find(';');
  std::string_view type = trim_ows(text.substr(0, semi));
  std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    HeaderParam p{codec::ascii_lower(trim_ows(text.substr(name_start, i - name_start))), {}};
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) throw BadRequest("Malformed header parameter: unterminated quote");
          char c = text[i++];
          if (c == '"') break;
          if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
          p.value.push_back(c);
        }
      } else {
        std::size_t value_start = i;
        while (i < text.size() && text[i] != ';') ++i;
        p.value = std::string(trim_ows(text.substr(value_start, i - value_start)));
      }
    }
    if (!p.name.empty()) params.push_back(std::move(p));
  }
  return type;
}

const HeaderParam* find_param(const std::vector<HeaderParam>& params, std::string_view name) {
  const auto found = std::find_if(params.begin(), params.end(),
                                  [name](const HeaderParam& p) { return p.name == name; });
  return found == params.end() ? nullptr : &*found;
}

// RFC 5987 value: charset'language'percent-encoded-text.
std::optional<std::string> decode_ext_value(std::string_view value) {
  std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return percent_decode(value.substr(second + 1), false);
}

std::string boundary_of(std::string_view content_type) {
  std::vector<HeaderParam> params;
  std::string_view media = split_params(content_type, params);
  if (!iequals(media, "multipart/form-data"))
    throw BadRequest("Content-Type is not multipart/form-data");
  const HeaderParam* b = find_param(params, "boundary");
  if (b == nullptr || b->value.empty()) throw BadRequest("Missing multipart boundary");
  if (b->value.size() > MAX_BOUNDARY_LENGTH || b->value.find_first_of("\r\n") != std::string::npos)
    throw BadRequest("Invalid multipart boundary");
  return b->value;
}

Headers parse_part_headers(std::string_view block) {
  Headers headers;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t')
      throw BadRequest("Malformed multipart part header");
    headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                         std::string(trim_ows(line.substr(colon + 1))));
  }
  return headers;
}

// True when a delimiter ending at `at` is a real delimiter line: "--" (the close delimiter)
// or optional blanks then CRLF. Anything else is content that merely starts alike.
bool delimiter_line_at(std::string_view body, std::size_t at) {
  if (body.substr(at, 2) == "--") return true;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
  return body.substr(at, 2) == "\r\n";
}

std::size_t find_delimiter(std::string_view body, std::string_view inner, std::size_t from) {
  for (;;) {
    std::size_t at = body.find(inner, from);
    if (at == std::string_view::npos || delimiter_line_at(body, at + inner.size())) return at;
    from = at + 1;
  }
}

}  // namespace

MultipartForm parse_multipart(std::string_view content_type, std::string_view body) {
  const std::string delimiter = "--" + boundary_of(content_type);
  const std::string inner_delimiter = "\r\n" + delimiter;

  std::size_t pos = 0;
  if (!body.starts_with(delimiter)) {
    pos = find_delimiter(body, inner_delimiter, 0);
    if (pos == std::string_view::npos) throw BadRequest("Multipart body has no boundary line");
    pos += 2;
  }

  MultipartForm form;
  std::size_t parts = 0;
  for (;;) {
    std::size_t after = pos + delimiter.size();
    if (body.substr(after, 2) == "--") break;  // close delimiter; the epilogue is ignored
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.substr(after, 2) != "\r\n") {
      throw BadRequest(after >= body.size() ? "Truncated multipart body"
                                            : "Malformed multipart boundary line");
    }
    std::size_t header_start = after + 2;
    if (++parts > MAX_PARTS) throw BadRequest("Too many multipart parts");

    std::string_view header_block;
    std::size_t content_start;
    if (body.substr(header_start, 2) == "\r\n") {
      content_start = header_start + 2;
    } else {
      std::size_t header_end = body.find("\r\n\r\n", header_start);
      if (std::min(header_end, body.size()) - header_start > MAX_PART_HEADER_BYTES)
        throw BadRequest("Multipart part headers too long");
      if (header_end == std::string_view::npos) throw BadRequest("Truncated multipart part");
      header_block = body.substr(header_start, header_end - header_start);
      content_start = header_end + 4;
    }

    std::size_t content_end = find_delimiter(body, inner_delimiter, content_start);
    if (content_end == std::string_view::npos) throw BadRequest("Truncated multipart part");
    std::string_view content = body.substr(content_start, content_end - content_start);
    pos = content_end + 2;

    Headers headers = parse_part_headers(header_block);
    std::optional<std::string> disposition = find_header(headers, "content-disposition");
    if (!disposition) throw BadRequest("Multipart part without Content-Disposition");
    std::vector<HeaderParam> params;
    std::string_view kind = split_params(*disposition, params);
    if (!iequals(kind, "form-data")) throw BadRequest("Multipart part is not form-data");
    const HeaderParam* name = find_param(params, "name");
    if (name == nullptr) throw BadRequest("Multipart part without a field name");

    std::optional<std::string> filename;
    if (const HeaderParam* ext = find_param(params, "filename*"))
      filename = decode_ext_value(ext->value);
    if (!filename) {
      if (const HeaderParam* plain = find_param(params, "filename")) filename = plain->value;
    }
    if (filename) {
      form.files.push_back(UploadedFile::from_memory(name->value, std::move(filename),
                                                     std::string(content), std::move(headers)));
    } else {
      form.fields.emplace_back(name->value, std::string(content));
    }
  }
  return form;
}

}  // namespace kivo::web
