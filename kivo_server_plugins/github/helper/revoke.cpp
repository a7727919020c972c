/*
 * Withdraws a user's grant with a single DELETE. The application identifies itself by its id and
 * secret in the header, while the user's token travels in the JSON body. Both settings are read
 * before the request is built.
 */
#include "kivo_server_plugins/github/helper/revoke.h"

#include <chrono>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/basic.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/config.h"

namespace kivo::github {
namespace {

// An empty value counts as unset. The id is read before the secret, so when both are missing the
// error names GITHUB_CLIENT_ID.
std::string required_setting(const kivo_core::ConfigService& config, const char* name) {
  std::optional<std::string> value = config.get_string(name);
  if (!value || value->empty())
    throw std::invalid_argument("The setting " + std::string(name) + " is not set");
  return *value;
}

}  // namespace

void revoke_github_access_token(const kivo_core::ConfigService& config, const std::string& token) {
  const std::string client_id = required_setting(config, "GITHUB_CLIENT_ID");
  const std::string client_secret = required_setting(config, "GITHUB_CLIENT_SECRET");

  kivo::http::Request request;
  request.service = "GitHub";
  request.method = "DELETE";
  // The id is encoded because it forms one part of the path. The token stays out of the URL, which
  // is also put into the error below.
  request.url =
      BASE_API_GITHUB_URL() + "/applications/" + kivo::http::url_encode(client_id) + "/grant";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"Authorization", kivo::codec::basic_authorization(client_id, client_secret)},
                     {"X-GitHub-Api-Version", CURRENT_API_VERSION},
                     {"Content-Type", "application/json"}};
  request.body = boost::json::serialize(boost::json::object{{"access_token", token}});
  request.time_out_after(DEFAULT_TIMEOUT);
  const kivo::http::Response response = kivo::http::default_client().send(request);
  // Logged before the throw, so the failure is recorded even if a caller handles the exception
  // quietly. Statuses below 400 return normally.
  if (response.status >= 400) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw GithubStatusError(response.status, request.url, response.body);
  }
}

}  // namespace kivo::github
