// A minimal GitHub REST client for repository lookups, on the REST transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

struct GithubRepository {
  std::string full_name;     // owner/name as GitHub answered it
  boost::json::object data;  // GitHub's repository object
};

class GithubOrganization;

class GithubRestClient {
 public:
  explicit GithubRestClient(std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme,
                            std::optional<std::string> base_url = std::nullopt);

  // GET /orgs/{org}; GithubStatusError (404) when there is no such organisation.
  GithubOrganization get_organization(const std::string& login) const;

  // GET /users/{login}: GitHub's user object ("login", "name", ...); GithubStatusError (404)
  // when there is no such user.
  boost::json::object get_user(const std::string& login) const;
  // GET /repos/{owner}/{repo} for a full name "owner/repo".
  GithubRepository get_repo(const std::string& full_name) const;
  // The number of commits of GET /repos/{owner}/{repo}/commits with these filters, read from
  // one request of one commit per page: the last `Link` page, else the items answered. Bounds
  // without an offset are sent as UTC.
  long long get_commit_count(const std::string& full_name, const std::string& author,
                             const std::optional<kivo::datetime::DateTime>& since,
                             const std::optional<kivo::datetime::DateTime>& until) const;
  // GET /search/issues with `query`, every page of 100, each hit handed to `sink` (null: the
  // first page only); returns GitHub's total_count. GithubPayloadError after 1,000 requests
  // or a page link that goes back.
  long long search_issues(const std::string& query,
                          const std::function<void(boost::json::object&&)>& sink = {}) const;
  // Every issue (pull requests included) of GET /repos/{owner}/{repo}/issues with the query
  // `params`, page by page along `Link`.
  void list_issues(const std::string& full_name, boost::json::object params,
                   const std::function<void(const boost::json::object&)>& sink) const;
  // Every pull request of GET /repos/{owner}/{repo}/pulls with the query `params`, page by page.
  void list_pulls(const std::string& full_name, boost::json::object params,
                  const std::function<void(const boost::json::object&)>& sink) const;
  // GET /repos/{owner}/{repo}/pulls/{number}.
  boost::json::object get_pull(const std::string& full_name, std::int64_t number) const;
  // Every commit of GET /repos/{owner}/{repo}/pulls/{number}/commits, page by page.
  void list_pull_commits(const std::string& full_name, std::int64_t number,
                         const std::function<void(const boost::json::object&)>& sink) const;

 private:
  friend class GithubOrganization;
  // Every entry of every page of a listing, each page a list of objects.
  void each_page(const std::string& path, boost::json::object params,
                 const std::function<void(const boost::json::object&)>& sink) const;
  boost::json::value get(const std::string& path, const boost::json::object& params,
                         std::optional<long long>* next_page = nullptr) const;

  std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme_;
  std::optional<std::string> base_url_;
};

class GithubOrganization {
 public:
  const std::string& login() const { return login_; }
  const boost::json::object& data() const { return data_; }

  // GET /repos/{owner}/{repo}.
  GithubRepository get_repo(const std::string& name) const;
  // Every `Link` page of GET /orgs/{org}/repos, handed to `sink` as it arrives.
  void list_repos(const std::function<void(GithubRepository&&)>& sink) const;
  std::vector<GithubRepository> get_repos() const;
  // Every `Link` page of GET /orgs/{org}/members, each member's record as GitHub sent it.
  void list_members(const std::function<void(boost::json::value&&)>& sink) const;

 private:
  friend class GithubRestClient;
  GithubOrganization(GithubRestClient client, std::string login, boost::json::object data)
      : client_(std::move(client)), login_(std::move(login)), data_(std::move(data)) {}
  GithubRestClient client_;  // a copy: the organisation does not depend on the client living on
  std::string login_;
  boost::json::object data_;
};

}  // namespace kivo::github
