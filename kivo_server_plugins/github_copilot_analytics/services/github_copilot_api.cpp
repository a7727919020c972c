#include "kivo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"

#include "kivo_server_plugins/common/answer.h"
#include "platform/kivo_core/path_segment.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace kivo::github_copilot_analytics {
namespace {

namespace json = boost::json;

int host_status(long github_status) {
  return github_status >= 400 && github_status < 500 && github_status != 401
             ? static_cast<int>(github_status)
             : 502;
}

// GitHub's "message" member when the body carries one.
std::string status_message(long status, const std::string& body) {
  std::string text = "GitHub API answered " + std::to_string(status);
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    if (const json::value* message = parsed.as_object().if_contains("message");
        message && message->is_string()) {
      text += ": " + std::string(message->get_string());
    }
  }
  return text;
}

void set_header(kivo::http::Headers& headers, const std::string& name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

json::value selected_users_body(const std::vector<std::string>& selected_usernames) {
  json::array names;
  names.reserve(selected_usernames.size());
  for (const auto& name : selected_usernames) names.emplace_back(name);
  return json::object{{"selected_usernames", std::move(names)}};
}

// The organization as one path segment: a name holding "/" or "?" stays inside it.
std::string org_path(const std::string& organization) {
  return "/orgs/" + kivo_core::path_segment("organization", organization);
}

}  // namespace

GithubApiStatusError::GithubApiStatusError(long status, std::string body)
    : KivoException(status_message(status, body), host_status(status)),
      status_(status),
      body_(std::move(body)) {}

GithubCopilotApiService::GithubCopilotApiService(
    std::shared_ptr<const kivo::auth::BearerTokenAuthentication> auth_scheme, std::string base_url)
    : auth_scheme(std::move(auth_scheme)), base_url(std::move(base_url)) {}

kivo::http::Headers GithubCopilotApiService::_get_headers() const {
  kivo::http::Headers headers;
  for (auto& [name, value] : auth_scheme->to_headers()) headers.emplace_back(name, value);
  set_header(headers, "Accept", "application/vnd.github+json");
  set_header(headers, "X-GitHub-Api-Version", CURRENT_API_VERSION);
  return headers;
}

json::value GithubCopilotApiService::_make_request(
    const std::string& method, const std::string& endpoint,
    const std::optional<json::value>& payload,
    const std::optional<kivo::http::Params>& params) const {
  kivo::http::Request request;
  request.service = "GitHub";
  request.url = base_url + endpoint;
  request.headers = _get_headers();
  request.time_out_after(DEFAULT_TIMEOUT);
  if (method == "GET") {
    if (params && !params->empty()) request.url += "?" + kivo::http::build_query(*params);
  } else if (method == "POST" || method == "DELETE") {
    if (payload) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = json::serialize(*payload);
    }
  } else {
    throw std::invalid_argument("Unsupported HTTP method: " + method);
  }
  request.method = method;
  const kivo::http::Response response = kivo::http::default_client().send(request);
  if (response.status < 200 || response.status > 299) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw GithubApiStatusError(response.status, response.body);
  }
  json::value answer = kivo::common::answer::parse(request.service, response);
  kivo::common::answer::object_of(request.service, answer, "The answer");
  return answer;
}

json::value GithubCopilotApiService::add_users_to_copilot(
    const std::string& organization, const std::vector<std::string>& selected_usernames) const {
  return _make_request("POST", org_path(organization) + "/copilot/billing/selected_users",
                       selected_users_body(selected_usernames));
}

json::value GithubCopilotApiService::remove_users_from_copilot(
    const std::string& organization, const std::vector<std::string>& selected_usernames) const {
  return _make_request("DELETE", org_path(organization) + "/copilot/billing/selected_users",
                       selected_users_body(selected_usernames));
}

json::value GithubCopilotApiService::get_copilot_seats(const std::string& organization,
                                                       std::optional<std::int64_t> page,
                                                       std::optional<std::int64_t> per_page) const {
  kivo::http::Params params;
  if (page) params.emplace_back("page", std::to_string(*page));
  if (per_page) params.emplace_back("per_page", std::to_string(*per_page));
  return _make_request("GET", org_path(organization) + "/copilot/billing/seats", std::nullopt,
                       params);
}

}  // namespace kivo::github_copilot_analytics
