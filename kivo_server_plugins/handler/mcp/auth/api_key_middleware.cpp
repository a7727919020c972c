#include "kivo_server_plugins/handler/mcp/auth/api_key_middleware.h"

#include <algorithm>

#include "kivo_server_plugins/handler/mcp/header_manager.h"

namespace kivo::handler::mcp::auth {

namespace {

bool is_name(std::string_view name, std::string_view lower_name) {
  return kivo::web::iequals(name, lower_name);
}

// UTF-8 text with invalid byte sequences dropped.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok) out.append(bytes.substr(i, n));
    i += ok ? n : 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> ApiKeyToAuthorizationMiddleware::_get_api_key_value(
    const kivo::web::Headers& headers) {
  for (const auto& [name, value] : headers)
    if (is_name(name, "x-api-key")) return valid_utf8(value);
  return std::nullopt;
}

bool ApiKeyToAuthorizationMiddleware::_has_authorization_header(const kivo::web::Headers& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& e) { return is_name(e.first, "authorization"); });
}

kivo::web::Headers ApiKeyToAuthorizationMiddleware::_inject_authorization_header(
    const kivo::web::Headers& headers, const std::string& api_key_value) {
  const std::size_t colon = api_key_value.find(':');
  std::string key = api_key_value.substr(0, colon);
  std::string token = colon == std::string::npos ? std::string() : api_key_value.substr(colon + 1);
  kivo::web::Headers out;
  out.reserve(headers.size() + 1);
  for (const auto& [name, value] : headers)
    out.emplace_back(name, is_name(name, "x-api-key") ? key : value);
  out.emplace_back("authorization", "Bearer " + token);
  return out;
}

std::optional<kivo::web::Response> ApiKeyToAuthorizationMiddleware::operator()(
    kivo::web::Request& request) const {
  kivo::web::Headers headers = last_value_per_name(request.headers);
  std::optional<std::string> value = _get_api_key_value(headers);
  if (value && value->find(':') != std::string::npos && !_has_authorization_header(headers))
    request.headers = _inject_authorization_header(request.headers, *value);
  return std::nullopt;
}

}  // namespace kivo::handler::mcp::auth
