#include "kivo_server_plugins/handler/mcp/google_verifier.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "platform/http_client/client.h"
#include "platform/log/logger.h"
#include "platform/mcp/oauth/store.h"
#include "platform/web/request.h"

namespace kivo::handler::mcp {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.mcp.google_verifier");
  return l;
}

std::string text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Google writes numbers and booleans of the token check as text.
std::optional<long long> integer(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_string()) {
    try {
      return std::stoll(std::string(v->get_string()));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool truth(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && ((v->is_bool() && v->get_bool()) || (v->is_string() && v->get_string() == "true"));
}

// The JSON object Google answers, or none when it refuses or cannot be reached.
std::optional<json::object> google_get(const std::string& url, const std::string& bearer,
                                       std::chrono::seconds timeout) {
  kivo::http::Request call;
  call.url = url;
  call.headers = {{"Accept", "application/json"}};
  if (!bearer.empty()) call.headers.emplace_back("Authorization", "Bearer " + bearer);
  call.connect_timeout = timeout;
  call.timeout = timeout;
  call.max_body_bytes = 1 << 20;
  try {
    kivo::http::Response answer = kivo::http::default_client().send(call);
    if (answer.status != 200) {
      logger()->info("Google refused the access token check ({})", answer.status);
      return std::nullopt;
    }
    json::value body = answer.json();
    if (!body.is_object()) return std::nullopt;
    return std::move(body.get_object());
  } catch (const std::exception& e) {
    logger()->warn("Google's token check could not be reached: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

GoogleTokenVerifier::GoogleTokenVerifier(GoogleTokenVerifierOptions options)
    : kivo::mcp::TokenVerifier(options.required_scopes), options_(std::move(options)) {}

std::optional<kivo::mcp::AccessToken> GoogleTokenVerifier::verify_token(const std::string& token,
                                                                        const kivo::web::Request&) {
  if (token.empty()) return std::nullopt;
  std::optional<json::object> info =
      google_get(options_.endpoints.tokeninfo_uri() + "?" +
                     kivo::web::encode_urlencoded({{"access_token", token}}),
                 "", options_.timeout);
  if (!info) return std::nullopt;

  std::string audience = text(*info, "aud");
  std::string party = text(*info, "azp");
  if (options_.client_id.empty() ||
      (audience != options_.client_id && party != options_.client_id)) {
    logger()->info("Refused a Google token issued to another client");
    return std::nullopt;
  }
  std::optional<long long> expires_at = integer(*info, "exp");
  if (!expires_at) {
    if (auto in = integer(*info, "expires_in")) expires_at = kivo::mcp::oauth::now_seconds() + *in;
  }
  if (!expires_at || *expires_at <= kivo::mcp::oauth::now_seconds()) {
    logger()->info("Refused an expired Google token");
    return std::nullopt;
  }
  std::vector<std::string> scopes;
  std::string scope = text(*info, "scope");
  for (std::size_t i = 0; i < scope.size();) {
    std::size_t end = std::min(scope.find(' ', i), scope.size());
    if (end > i) scopes.push_back(scope.substr(i, end - i));
    i = end + 1;
  }
  if (const auto& required = required_scopes()) {
    for (const std::string& s : *required) {
      if (std::find(scopes.begin(), scopes.end(), s) == scopes.end()) {
        logger()->info("Refused a Google token without the scope {}", s);
        return std::nullopt;
      }
    }
  }

  std::optional<json::object> user =
      google_get(options_.endpoints.userinfo_uri(), token, options_.timeout);
  if (!user) return std::nullopt;

  std::string email = text(*info, "email");
  if (email.empty()) email = text(*user, "email");
  json::object claims{
      {"sub", text(*info, "sub").empty() ? text(*user, "id") : text(*info, "sub")},
      {"email", email},
      {"email_verified", info->contains("email_verified") ? truth(*info, "email_verified")
                                                          : truth(*user, "verified_email")},
      {"name", text(*user, "name")},
      {"picture", text(*user, "picture")},
      {"google_user_data", *user}};
  kivo::mcp::AccessToken record;
  record.token = token;
  record.client_id = options_.client_id;
  record.scopes = std::move(scopes);
  record.claims = std::move(claims);
  record.expires_at = expires_at;
  return record;
}

}  // namespace kivo::handler::mcp
