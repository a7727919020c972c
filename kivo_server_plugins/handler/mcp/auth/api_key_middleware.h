#pragma once
// Rewrites a `key:token` API key into `X-Api-Key: key` plus `Authorization: Bearer token`
// before the bearer authentication of an MCP application runs.
#include <optional>
#include <string>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kivo::handler::mcp::auth {

// Installed with web::App::before; refuses nothing and keeps no state.
class ApiKeyToAuthorizationMiddleware {
 public:
  std::optional<kivo::web::Response> operator()(kivo::web::Request& request) const;

  // The value of the first "x-api-key" name (any letter case), or none.
  static std::optional<std::string> _get_api_key_value(const kivo::web::Headers& headers);
  static bool _has_authorization_header(const kivo::web::Headers& headers);
  // A new header list: every "x-api-key" entry holds the key part, and ("authorization",
  // "Bearer " + token part) is appended. `api_key_value` contains a colon.
  static kivo::web::Headers _inject_authorization_header(const kivo::web::Headers& headers,
                                                         const std::string& api_key_value);
};

}  // namespace kivo::handler::mcp::auth
