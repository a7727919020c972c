#include "kivo_server_plugins/github/helper/rest_client.h"

#include <stdexcept>
#include <utility>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/http_client/encoding.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

constexpr long long REPOSITORY_PAGE_SIZE = 100;

GithubRepository repository_of(json::value value) {
  if (!value.is_object())
    throw std::invalid_argument("GitHub answered a repository that is no object");
  GithubRepository repository;
  repository.data = std::move(value.get_object());
  if (const json::value* name = repository.data.if_contains("full_name"); name && name->is_string())
    repository.full_name = std::string(name->get_string());
  return repository;
}

// "/repos/{owner}/{repo}" of "owner/repo", each part one path segment.
std::string repository_path(const std::string& full_name) {
  const auto slash = full_name.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == full_name.size())
    throw std::invalid_argument("Repository names are owner/name, not '" + full_name + "'");
  return "/repos/" + kivo::http::url_encode(full_name.substr(0, slash)) + "/" +
         kivo::http::url_encode(full_name.substr(slash + 1));
}

}  // namespace

GithubRestClient::GithubRestClient(
    std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme,
    std::optional<std::string> base_url)
    : auth_scheme_(std::move(auth_scheme)), base_url_(std::move(base_url)) {}

json::value GithubRestClient::get(const std::string& path, const json::object& params,
                                  std::optional<long long>* next_page) const {
  GithubAPIResponse response =
      send_request_to_github(*auth_scheme_, path, params, {}, "GET", base_url_);
  if (next_page) {
    next_page->reset();
    const auto next = response.pages.find("next");
    if (next != response.pages.end()) {
      if (const auto* number = std::get_if<std::int64_t>(&next->second)) *next_page = *number;
    }
  }
  return std::move(response.data);
}

GithubOrganization GithubRestClient::get_organization(const std::string& login) const {
  json::value data = get("/orgs/" + kivo::http::url_encode(login), {});
  return GithubOrganization(*this, login,
                            data.is_object() ? std::move(data.get_object()) : json::object());
}

GithubRepository GithubRestClient::get_repo(const std::string& full_name) const {
  return repository_of(get(repository_path(full_name), {}));
}

void GithubRestClient::each_page(const std::string& path, json::object params,
                                 const std::function<const json::array&(const json::value&)>& items,
                                 const std::function<void(const json::object&)>& sink) const {
  long long page = 1;
  while (true) {
    std::optional<long long> next;
    params["per_page"] = REPOSITORY_PAGE_SIZE;
    params["page"] = page;
    const json::value data = get(path, params, &next);
    for (const json::value& entry : items(data)) sink(entry.as_object());
    if (!next || *next <= page) return;  // a next page that goes back would loop
    page = *next;
  }
}

void GithubRestClient::search_issues(const std::string& query,
                                     const std::function<void(const json::object&)>& sink) const {
  each_page(
      "/search/issues", json::object{{"q", query}},
      [](const json::value& data) -> const json::array& { return data.at("items").as_array(); },
      sink);
}

void GithubRestClient::list_issues(const std::string& full_name, json::object params,
                                   const std::function<void(const json::object&)>& sink) const {
  each_page(
      repository_path(full_name) + "/issues", std::move(params),
      [](const json::value& data) -> const json::array& { return data.as_array(); }, sink);
}

void GithubRestClient::list_pulls(const std::string& full_name, json::object params,
                                  const std::function<void(const json::object&)>& sink) const {
  each_page(
      repository_path(full_name) + "/pulls", std::move(params),
      [](const json::value& data) -> const json::array& { return data.as_array(); }, sink);
}

json::object GithubRestClient::get_pull(const std::string& full_name, std::int64_t number) const {
  json::value data = get(repository_path(full_name) + "/pulls/" + std::to_string(number), {});
  if (!data.is_object())
    throw std::invalid_argument("GitHub answered a pull request that is no object");
  return std::move(data.get_object());
}

void GithubRestClient::list_pull_commits(
    const std::string& full_name, std::int64_t number,
    const std::function<void(const json::object&)>& sink) const {
  each_page(
      repository_path(full_name) + "/pulls/" + std::to_string(number) + "/commits", {},
      [](const json::value& data) -> const json::array& { return data.as_array(); }, sink);
}

GithubRepository GithubOrganization::get_repo(const std::string& name) const {
  return repository_of(client_.get(
      "/repos/" + kivo::http::url_encode(login_) + "/" + kivo::http::url_encode(name), {}));
}

void GithubOrganization::list_repos(const std::function<void(GithubRepository&&)>& sink) const {
  const std::string path = "/orgs/" + kivo::http::url_encode(login_) + "/repos";
  long long page = 1;
  while (true) {
    std::optional<long long> next;
    json::value data =
        client_.get(path, json::object{{"per_page", REPOSITORY_PAGE_SIZE}, {"page", page}}, &next);
    if (!data.is_array())
      throw std::invalid_argument("GitHub answered a repository list that is no list");
    for (json::value& entry : data.get_array()) sink(repository_of(std::move(entry)));
    if (!next || *next <= page) return;  // a next page that goes back would loop
    page = *next;
  }
}

std::vector<GithubRepository> GithubOrganization::get_repos() const {
  std::vector<GithubRepository> repositories;
  list_repos([&](GithubRepository&& repository) { repositories.push_back(std::move(repository)); });
  return repositories;
}

}  // namespace kivo::github
