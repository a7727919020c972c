// The GitHub REST and GraphQL transports: every GitHub call of the system goes through them.
#pragma once
#include <chrono>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/response.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

inline constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT{5};  // seconds, every REST request
inline constexpr const char* DEFAULT_API_VERSION = "2022-11-28";
inline constexpr const char* DEFAULT_ACCEPT = "application/vnd.github+json";

// GitHub answered a status outside 200-299. The caller of a route sees GitHub's 4xx statuses
// (but 401, which would read as a refusal of the caller's own credentials) and 502 for the
// rest, as "GitHub API answered N: message"; code reads GitHub's status with status().
class GithubStatusError : public kivo_core::KivoException {
 public:
  // `body` is GitHub's answer; only its "message" member is kept.
  GithubStatusError(long status, std::string url, std::string_view body);
  long status() const noexcept { return status_; }
  const std::string& url() const noexcept { return url_; }  // without the query
  const std::string& github_message() const noexcept { return github_message_; }

 private:
  GithubStatusError(long status, std::string url, std::string message, int);
  long status_;
  std::string url_;
  std::string github_message_;
};

// One REST request below `base_url` (default: the GITHUB_API_URL setting). `params` values are
// text, numbers or booleans; an empty `body` sends no body, also for POST and PATCH. Headers:
// "Accept", "X-GitHub-Api-Version", then the scheme's headers, which replace those of the same
// name. Nothing is retried. Throws std::invalid_argument "Request to URL timed out" (5 s),
// "Request to URL failed: ..." or "Unexpected error during request to URL: ..." (the cause
// nested), GithubStatusError for a status outside 200-299, and boost::system::system_error
// for a body that is not JSON.
GithubAPIResponse send_request_to_github(
    const kivo::auth::AuthenticationScheme& authentication_scheme, std::string_view path,
    const boost::json::object& params, const boost::json::object& body,
    std::string_view method = "GET", const std::optional<std::string>& base_url = std::nullopt,
    std::string_view api_version = DEFAULT_API_VERSION, std::string_view accept = DEFAULT_ACCEPT);

// "k=v&k2=v2": ASCII letters, digits, "_.-~" and ":" stay, a space becomes "+", everything
// else (also "+") is %XX; booleans are "true"/"false". std::invalid_argument for a value that is
// null, a list or an object.
std::string encode_query(const boost::json::object& params);

// The page map of a `Link` header; a malformed entry ends the parse, keeping earlier entries.
PageMap _parse_link_header_meta(std::optional<std::string_view> link_header = std::nullopt);

using HeaderMap = std::map<std::string, std::string>;

// Runs one GraphQL document at the GITHUB_GRAPHQL_URL setting and returns the result's data.
// Headers: "Content-Type", then the scheme's, then `headers` (later ones replace earlier).
// Connection failures and 429/500/502/503/504 are retried up to 3 times (0.1 s doubling, a
// Retry-After of up to 5 s); 10 s to connect, 30 s per attempt. A result with errors throws
// GraphQLError, one that is no object GithubPayloadError; another status outside 200-299
// throws GithubStatusError; a transport failure after the retries throws kivo::http::HttpError.
boost::json::object query_github_gql(
    const kivo::auth::AuthenticationScheme& auth_scheme, std::string_view query,
    const std::optional<boost::json::object>& variables = std::nullopt,
    const std::optional<HeaderMap>& headers = std::nullopt);

}  // namespace kivo::github
