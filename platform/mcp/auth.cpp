/*
 * Checks the bearer token of an HTTP request before an MCP call and builds the refusal when it
 * fails. authenticate takes the token from the Authorization header, hands it to the verifier,
 * then checks expiry and scopes itself on the record it gets back. Each failed check returns the
 * response made by refuse; an empty optional means the request may go on, with the record left in
 * the call's context.
 */
#include "platform/mcp/auth.h"

#include <algorithm>
#include <chrono>

#include <boost/json/object.hpp>

#include "platform/mcp/logger.h"

namespace kivo::mcp {

namespace json = boost::json;

void AuthProvider::install_routes(web::App&, const std::string&) {}

BearerAuthProvider::BearerAuthProvider(std::shared_ptr<TokenVerifier> verifier,
                                       std::string resource_metadata_url)
    : verifier_(std::move(verifier)), resource_metadata_url_(std::move(resource_metadata_url)) {
  // Tests the member, as the parameter has been moved from by now.
  if (!verifier_) throw std::invalid_argument("BearerAuthProvider needs a token verifier");
}

namespace {

// A quoted-string of a WWW-Authenticate parameter.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote or backslash gets a backslash before it, so a"b becomes "a\"b"; control characters
    // are dropped, so no CR or LF reaches the header.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out + "\"";
}

}  // namespace

web::Response BearerAuthProvider::refuse(int status, const std::string& error,
                                         const std::string& description) const {
  web::Response response = web::json_response(
      status, json::object{{"error", error}, {"error_description", description}});
  std::string challenge =
      "Bearer error=" + quoted(error) + ", error_description=" + quoted(description);
  if (!resource_metadata_url_.empty())
    challenge += ", resource_metadata=" + quoted(resource_metadata_url_);
  response.set_header("WWW-Authenticate", std::move(challenge));
  return response;
}

std::optional<web::Response> BearerAuthProvider::authenticate(web::Request& request,
                                                              CallContext& ctx) {
  std::optional<std::string> header = request.header("authorization");
  if (!header) return refuse(401, "invalid_token", "Missing Authorization header");
  std::string_view value = *header;
  std::size_t space = value.find(' ');
  // Without a space, find gives npos and the scheme is the whole value; the token is then empty
  // and refused below.
  std::string_view scheme = value.substr(0, space);
  std::string_view token =
      space == std::string_view::npos ? std::string_view{} : value.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (!web::iequals(scheme, "bearer") || token.empty())
    return refuse(401, "invalid_token",
                  "Invalid Authorization header format, expected 'Bearer TOKEN'");

  std::optional<AccessToken> record;
  try {
    record = verifier_->verify_token(std::string(token), request);
  } catch (const std::invalid_argument& e) {
    mcp_logger()->info("Bearer token refused: {}", e.what());
    return refuse(401, "invalid_token", e.what());
  }
  if (!record) return refuse(401, "invalid_token", "Invalid or expired token");

  if (record->expires_at) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The expiry second itself is already too late: expires_at 100 is refused at now 100, accepted
    // at 99.
    if (*record->expires_at <= now) return refuse(401, "invalid_token", "Token has expired");
  }
  if (const auto& required = verifier_->required_scopes()) {
    for (const std::string& scope : *required) {
      // Every required scope must be present; an empty list asks for none.
      if (std::find(record->scopes.begin(), record->scopes.end(), scope) == record->scopes.end())
        return refuse(403, "insufficient_scope", "Insufficient scope");
    }
  }
  // Set only after all checks, so a refused request leaves ctx unchanged.
  ctx.access_token = std::move(record);
  return std::nullopt;
}

}  // namespace kivo::mcp
