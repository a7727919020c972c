#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"

#include <cctype>
#include <exception>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/email_domain.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"

namespace kivo::handler::mcp::auth {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.mcp.auth.token_verifier");
  return l;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string claim_text(const boost::json::object& claims, std::string_view key) {
  const boost::json::value* v = claims.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

KivoTokenVerifier::KivoTokenVerifier(
    std::optional<std::vector<std::string>> required_scopes,
    std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> authentication_schema,
    std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service)
    : kivo::mcp::TokenVerifier(std::move(required_scopes)),
      _authentication_schema(std::move(authentication_schema)),
      _user_token_verifier(std::move(verify_token_service)),
      _allowed_email_domain(lower(allowed_email_domain_setting())) {}

void KivoTokenVerifier::set_authentication_schema(
    std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> authentication_schema) {
  _authentication_schema = std::move(authentication_schema);
}

void KivoTokenVerifier::set_verify_token_service(
    std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service) {
  _user_token_verifier = std::move(verify_token_service);
}

void KivoTokenVerifier::set_google_verifier(
    std::shared_ptr<kivo::mcp::TokenVerifier> google_verifier) {
  _google_verifier = std::move(google_verifier);
}

HeaderMap KivoTokenVerifier::_extract_headers(const kivo::web::Request* request) {
  // A name sent more than once counts with its last value.
  return request ? last_value_per_name(request->headers) : HeaderMap{};
}

HeaderMap KivoTokenVerifier::_prepare_headers(const kivo::web::Request* request) const {
  return process_colon_separated_api_key(_extract_headers(request));
}

std::optional<kivo::mcp::AccessToken> KivoTokenVerifier::verify_token(
    const std::string& token, const kivo::web::Request& request) {
  if (auto record = verify_kivo_only(token, &request)) return record;
  if (!_google_verifier) return std::nullopt;
  logger()->debug("KIVO token validation failed; falling back to Google.");
  std::optional<kivo::mcp::AccessToken> record = _google_verifier->verify_token(token, request);
  if (!record) return std::nullopt;
  if (!_is_allowed_email(*record)) {
    logger()->warn("Rejecting OAuth token due to disallowed email domain");
    throw std::invalid_argument("Email domain not allowed. Please log in using allowlisted email.");
  }
  return record;
}

std::optional<kivo::mcp::AccessToken> KivoTokenVerifier::verify_kivo_only(
    const std::string& token, const kivo::web::Request* request) {
  return _verify_kivo_token(token, _prepare_headers(request));
}

bool KivoTokenVerifier::_is_allowed_email(const kivo::mcp::AccessToken& token) const {
  std::string email = claim_text(token.claims, "email");
  if (email.empty()) {
    const boost::json::value* data = token.claims.if_contains("google_user_data");
    if (data && data->is_object()) email = claim_text(data->get_object(), "email");
  }
  std::string_view trimmed = email;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    logger()->info("OAuth token missing email; rejecting because ALLOWED_EMAIL_DOMAIN is set");
    return false;
  }
  return email_in_domain(lower(trimmed), _allowed_email_domain);
}

std::optional<kivo::mcp::AccessToken> KivoTokenVerifier::_verify_kivo_token(
    const std::string&, const HeaderMap& headers) const {
  if (!_authentication_schema || !_user_token_verifier) return std::nullopt;
  if (!has_api_key(headers)) return std::nullopt;
  const auto view = kivo::handler::HttpHeaders::view_of(headers);
  std::string authorization;
  std::string api_key;
  try {
    // What this check learns stays on the request's caller: the tool call's own checks read it.
    _authentication_schema->verify_authenticated(view);
    authorization = view.get_header("authorization").value_or("");
    const auto bearer = kivo_core::bearer_token(authorization);
    if (!bearer) return std::nullopt;
    api_key = view.get_header("x-api-key").value_or("");
    std::optional<kivo_core::Caller> local;
    _user_token_verifier->verify_token_and_get_user_id(kivo_core::Caller::of(api_key, local),
                                                       *bearer);
  } catch (const std::exception& e) {
    logger()->info("KIVO authentication failed: {}", e.what());
    return std::nullopt;
  }
  kivo::mcp::AccessToken record;
  record.token = authorization;
  record.client_id = api_key;
  if (required_scopes()) record.scopes = *required_scopes();
  record.claims = boost::json::object{{"authenticated_via", "kivo"}, {"api_key", api_key}};
  return record;
}

}  // namespace kivo::handler::mcp::auth
