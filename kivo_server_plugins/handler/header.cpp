#include "kivo_server_plugins/handler/header.h"

#include <type_traits>

namespace kivo::handler {

namespace {
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether a header name folds to the field name (ASCII case, "-" as "_", white space around it
// dropped).
bool names_field(std::string_view header_name, std::string_view field) {
  while (!header_name.empty() && is_space(header_name.front())) header_name.remove_prefix(1);
  while (!header_name.empty() && is_space(header_name.back())) header_name.remove_suffix(1);
  if (header_name.size() != field.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = header_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
    if (c != field[i]) return false;
  }
  return true;
}

// Every request passes here: the fields are filled directly, as validating the mapping of all
// headers would (each field a string, the last of a repeated name, names that are not fields
// ignored, the given fields in declaration order), without building that mapping. The values are
// moved out of headers given as an rvalue.
template <class Fields>
ExposedDefaultHeaders headers_record(Fields&& headers) {
  using Optional = std::optional<std::string> ExposedDefaultHeaders::*;
  static constexpr std::string_view API_KEY = "x_api_key";
  static constexpr std::pair<std::string_view, Optional> OPTIONAL_FIELDS[] = {
      {"authorization", &ExposedDefaultHeaders::authorization},
      {"x_kivo_integration", &ExposedDefaultHeaders::x_kivo_integration},
      {"content_type", &ExposedDefaultHeaders::content_type},
      {"accept", &ExposedDefaultHeaders::accept},
      {"user_agent", &ExposedDefaultHeaders::user_agent},
      {"x_forwarded_for", &ExposedDefaultHeaders::x_forwarded_for},
      {"x_forwarded_proto", &ExposedDefaultHeaders::x_forwarded_proto}};
  ExposedDefaultHeaders out;
  out.model_fields_set.reserve(1 + std::size(OPTIONAL_FIELDS));
  bool api_key_given = false;
  unsigned given = 0;  // bit i: OPTIONAL_FIELDS[i]
  auto take = [](auto& value) -> std::string {
    if constexpr (std::is_rvalue_reference_v<Fields&&>) return std::move(value);
    return value;
  };
  for (auto& [name, value] : headers) {
    if (names_field(name, API_KEY)) {
      out.x_api_key = take(value);
      api_key_given = true;
      continue;
    }
    for (std::size_t i = 0; i < std::size(OPTIONAL_FIELDS); ++i) {
      if (names_field(name, OPTIONAL_FIELDS[i].first)) {
        out.*OPTIONAL_FIELDS[i].second = take(value);
        given |= 1u << i;
        break;
      }
    }
  }
  if (api_key_given) out.model_fields_set.add(API_KEY);
  for (std::size_t i = 0; i < std::size(OPTIONAL_FIELDS); ++i) {
    if ((given & (1u << i)) != 0) out.model_fields_set.add(OPTIONAL_FIELDS[i].first);
  }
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

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  return headers_record(headers);
}

ExposedDefaultHeaders ExposedDefaultHeaders::from_headers(
    std::vector<std::pair<std::string, std::string>>&& headers) {
  return headers_record(std::move(headers));
}

HttpHeaders::HttpHeaders(const Fields& headers)
    : owned_(std::make_shared<const Fields>(headers)), fields_(owned_.get()) {}

HttpHeaders::HttpHeaders(const std::map<std::string, std::string>& headers)
    : owned_(std::make_shared<const Fields>(headers.begin(), headers.end())),
      fields_(owned_.get()) {}

HttpHeaders HttpHeaders::view_of(const Fields& headers) {
  HttpHeaders view;
  view.fields_ = &headers;
  return view;
}

std::optional<std::string_view> HttpHeaders::get_header(std::string_view name) const {
  if (!fields_) return std::nullopt;
  for (auto it = fields_->rbegin(); it != fields_->rend(); ++it)
    if (same_name(it->first, name)) return it->second;
  return std::nullopt;
}

}  // namespace kivo::handler
