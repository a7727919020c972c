// The Copilot billing calls of GitHub's REST API, with the caller's token.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github_copilot_analytics/constants.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::github_copilot_analytics {

// GitHub answered outside 200-299. The caller sees GitHub's 4xx statuses (but 401, which
// would read as a refusal of the caller's own credentials) and 502 for the rest, with
// GitHub's message; the body is kept, never logged.
class GithubApiStatusError : public kivo_core::KivoException {
 public:
  GithubApiStatusError(long status, std::string body);
  long status() const noexcept { return status_; }  // GitHub's status
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string body_;
};

// Serves one route call; GitHub's JSON answers are returned unchanged.
class GithubCopilotApiService {
 public:
  explicit GithubCopilotApiService(
      std::shared_ptr<const kivo::auth::BearerTokenAuthentication> auth_scheme,
      std::string base_url = BASE_API_GITHUB_URL);

  // The scheme's headers, then "Accept" and "X-GitHub-Api-Version" (replacing members of
  // the same name).
  kivo::http::Headers _get_headers() const;
  // `method` is "GET" (params as the query), "POST" or "DELETE" (payload as the JSON body);
  // anything else is std::invalid_argument "Unsupported HTTP method: ..." and sends nothing.
  // Throws GithubApiStatusError for a status outside 200-299, kivo::http::HttpError for
  // transport failures and time-outs, a KivoException (502) naming GitHub for a body that is
  // not a JSON object.
  boost::json::value _make_request(
      const std::string& method, const std::string& endpoint,
      const std::optional<boost::json::value>& payload = std::nullopt,
      const std::optional<kivo::http::Params>& params = std::nullopt) const;

  boost::json::value add_users_to_copilot(const std::string& organization,
                                          const std::vector<std::string>& selected_usernames) const;
  boost::json::value remove_users_from_copilot(
      const std::string& organization, const std::vector<std::string>& selected_usernames) const;
  // "page" then "per_page" in the query, each only when given.
  boost::json::value get_copilot_seats(const std::string& organization,
                                       std::optional<std::int64_t> page = std::nullopt,
                                       std::optional<std::int64_t> per_page = std::nullopt) const;

  const std::shared_ptr<const kivo::auth::BearerTokenAuthentication> auth_scheme;
  const std::string base_url;
};

}  // namespace kivo::github_copilot_analytics
