#include "kivo_server_plugins/handler/header.h"

namespace kivo::handler {

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void ExposedDefaultHeaders::describe(kivo::record::Binder<ExposedDefaultHeaders>& b) {
  b.name("ExposedDefaultHeaders").description("Exposed default headers.");
  b.field("x_api_key", &ExposedDefaultHeaders::x_api_key)
      .default_value("")
      .description(
          "The API key for authentication. Required in most cases for authentication as the API "
          "Key "
          "identifies the client.");
  b.field("authorization", &ExposedDefaultHeaders::authorization)
      .description(
          "The authorization header. If using master key, this header is not required. Otherwise, "
          "it is "
          "required to authenticate the user.");
  b.field("x_kivo_integration", &ExposedDefaultHeaders::x_kivo_integration)
      .description(
          "The x-kivo-integration header to select integration based on the user identifier. This "
          "header "
          "is optional, if not provided, the default integration will be used.");
  b.field("content_type", &ExposedDefaultHeaders::content_type)
      .description("The content type header.");
  b.field("accept", &ExposedDefaultHeaders::accept).description("The accept header.");
  b.field("user_agent", &ExposedDefaultHeaders::user_agent).description("The user agent header.");
  b.field("x_forwarded_for", &ExposedDefaultHeaders::x_forwarded_for)
      .description("The x-forwarded-for header");
  b.field("x_forwarded_proto", &ExposedDefaultHeaders::x_forwarded_proto)
      .description("The x-forwarded-proto header");
}

ExposedDefaultHeaders ExposedDefaultHeaders::validate(const boost::json::value& values) {
  return kivo::record::validate<ExposedDefaultHeaders>(values);
}

std::string header_field_name(std::string_view header_name) {
  std::string out = ascii_lower(header_name);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::json::object values;
  for (const auto& [name, value] : headers) values[header_field_name(name)] = value;
  return validate(values);
}

HttpHeaders::HttpHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) _headers[ascii_lower(name)] = value;
}

HttpHeaders::HttpHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) _headers[ascii_lower(name)] = value;
}

std::optional<std::string> HttpHeaders::get_header(std::string_view name) const {
  auto it = _headers.find(ascii_lower(name));
  if (it == _headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace kivo::handler
