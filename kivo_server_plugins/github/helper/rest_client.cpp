/*
 * Turns GitHub REST reads into JSON objects or streams of entries, every one a GET sent with the
 * client's authentication scheme and base URL. Single lookups take one answer from get(); listings
 * call it in a loop and follow the "next" page number until there is none, handing entries to the
 * caller's sink while pages are still arriving. An error midway therefore leaves the sink with the
 * entries of earlier pages. An organisation works through its own copy of the client and uses the
 * same paging helpers. Owner, repository and login names go through path_segment before they
 * become part of a path.
 */
#include "kivo_server_plugins/github/helper/rest_client.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// Sent as per_page by the repository, issue, pull request and commit listings; at this size 250
// entries take three requests.
constexpr long long REPOSITORY_PAGE_SIZE = 100;

// Takes the value by copy or move so that its object can be moved into the result. object_of sees
// the value first, because get_object() has the precondition that it holds an object.
GithubRepository repository_of(json::value value) {
  answer::object_of(value, "the repository");
  GithubRepository repository;
  repository.data = std::move(value.get_object());
  // Looked up after the move, since the pointer must refer to the object's final place. A missing
  // or non-string name leaves full_name empty, and the rest of the record is still returned.
  if (const json::value* name = repository.data.if_contains("full_name"); name && name->is_string())
    repository.full_name = std::string(name->get_string());
  return repository;
}

// "/repos/{owner}/{repo}" of "owner/repo", each part one path segment.
std::string repository_path(const std::string& full_name) {
  const auto slash = full_name.find('/');
  // Both parts must be non-empty: "/repo" has its slash at 0, and "octo/" has it at 4 with size 5,
  // so both are refused. Only the first slash splits, so "a/b/c" gives path_segment the repository
  // part "b/c".
  if (slash == std::string::npos || slash == 0 || slash + 1 == full_name.size())
    throw std::invalid_argument("Repository names are owner/name, not '" + full_name + "'");
  return "/repos/" + kivo_core::path_segment("owner", full_name.substr(0, slash)) + "/" +
         kivo_core::path_segment("repo", full_name.substr(slash + 1));
}

// The page after `page`, nullopt at the end. A next page that does not move forward is a
// GithubPayloadError: following it would loop, and stopping would end the list short.
std::optional<long long> following_page(const std::string& path, long long page,
                                        std::optional<long long> next) {
  // After page 3, a next of 4 or 7 passes, while 3 or 2 throws. The page number thus grows
  // strictly from request to request.
  if (next && *next <= page)
    throw GithubPayloadError("GitHub list " + path + " repeated page " + std::to_string(*next));
  return next;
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
  // Cleared before the lookup, so a value left by the previous round cannot pass for a next page.
  // A "next" entry that holds something other than an integer also leaves it empty, which ends the
  // listing.
  if (next_page) {
    next_page->reset();
    const auto next = response.pages.find("next");
    if (next != response.pages.end()) {
      if (const auto* number = std::get_if<std::int64_t>(&next->second)) *next_page = *number;
    }
  }
  // A member of a local is not moved implicitly on return; without the move the whole answer would
  // be copied.
  return std::move(response.data);
}

GithubOrganization GithubRestClient::get_organization(const std::string& login) const {
  json::value data = get("/orgs/" + kivo_core::path_segment("organization", login), {});
  // The login is kept as the caller wrote it, and later requests build their paths from it. An
  // answer that is not an object gives empty data, not an error.
  return GithubOrganization(*this, login,
                            data.is_object() ? std::move(data.get_object()) : json::object());
}

// Takes params by value because each round writes the page into them. The sink is called in the
// order of the answer.
void GithubRestClient::each_page(const std::string& path, json::object params,
                                 const std::function<void(const json::object&)>& sink) const {
  long long page = 1;
  while (true) {
    std::optional<long long> next;
    // Overwrites a per_page or page from the caller, so a listing starts at page 1 whatever the
    // filters hold.
    params["per_page"] = REPOSITORY_PAGE_SIZE;
    params["page"] = page;
    // Lives for one round only: the references given to the sink end with it, so a sink must copy
    // what it wants to keep.
    const json::value data = get(path, params, &next);
    for (const json::value& entry : answer::array_of(data, "the list"))
      sink(answer::object_of(entry, "a list entry"));
    // Checked after the sink has had this page, so entries are already delivered when a repeated
    // page throws.
    next = following_page(path, page, next);
    if (!next) return;
    page = *next;
  }
}

void GithubRestClient::list_issues(const std::string& full_name, json::object params,
                                   const std::function<void(const json::object&)>& sink) const {
  // A malformed full name throws std::invalid_argument here, before a request is made.
  each_page(repository_path(full_name) + "/issues", std::move(params), sink);
}

void GithubRestClient::list_pulls(const std::string& full_name, json::object params,
                                  const std::function<void(const json::object&)>& sink) const {
  each_page(repository_path(full_name) + "/pulls", std::move(params), sink);
}

json::object GithubRestClient::get_pull(const std::string& full_name, std::int64_t number) const {
  json::value data = get(repository_path(full_name) + "/pulls/" + std::to_string(number), {});
  // Must come before get_object(), which does not check the kind itself. Unlike get_user, this
  // does not turn another kind of answer into an empty object.
  answer::object_of(data, "the pull request");
  return std::move(data.get_object());
}

void GithubRestClient::list_pull_commits(
    const std::string& full_name, std::int64_t number,
    const std::function<void(const json::object&)>& sink) const {
  each_page(repository_path(full_name) + "/pulls/" + std::to_string(number) + "/commits", {}, sink);
}

// Expects the bare repository name: the owner part comes from login_, so "owner/repo" would be
// treated as one segment.
GithubRepository GithubOrganization::get_repo(const std::string& name) const {
  return repository_of(client_.get("/repos/" + kivo_core::path_segment("owner", login_) + "/" +
                                       kivo_core::path_segment("repo", name),
                                   {}));
}

// Has its own loop because each_page hands out const entries, while here each one is moved into
// the repository given to the sink.
void GithubOrganization::list_repos(const std::function<void(GithubRepository&&)>& sink) const {
  const std::string path = "/orgs/" + kivo_core::path_segment("organization", login_) + "/repos";
  long long page = 1;
  while (true) {
    std::optional<long long> next;
    json::value data =
        client_.get(path, json::object{{"per_page", REPOSITORY_PAGE_SIZE}, {"page", page}}, &next);
    answer::array_of(data, "the repository list");
    // The page must stay non-const for this move; its entries are emptied as the loop goes on.
    for (json::value& entry : data.get_array()) sink(repository_of(std::move(entry)));
    next = following_page(path, page, next);
    if (!next) return;
    page = *next;
  }
}

// Holds all pages in memory at once. If a later page fails, the exception discards what was
// collected; list_repos lets a caller keep the earlier ones.
std::vector<GithubRepository> GithubOrganization::get_repos() const {
  std::vector<GithubRepository> repositories;
  list_repos([&](GithubRepository&& repository) { repositories.push_back(std::move(repository)); });
  return repositories;
}

namespace {

constexpr long long MEMBER_PAGE_SIZE = 100;
constexpr long long SEARCH_PAGE_SIZE = 100;
// Bounds a walk whose next page keeps moving forward, which following_page alone would let run on.
// The error text in walk_pages spells the number out, so change both together.
constexpr long long MAX_LIST_REQUESTS = 1000;

// A bound with an offset keeps it in its text. One without is written from its instant with "Z"
// added, so the receiver does not have to assume a zone.
std::string utc_bound(const kivo::datetime::DateTime& bound) {
  if (bound.offset_minutes) return bound.to_iso();
  return kivo::datetime::format_iso8601(bound.instant) + "Z";
}

// Walks page-numbered `Link` pages.
void walk_pages(const std::string& path, json::object params,
                const std::function<bool(json::value&&)>& on_page,
                const std::function<json::value(const std::string&, const json::object&,
                                                std::optional<long long>*)>& get) {
  // The request function is passed in because GithubRestClient::get is private and this is a free
  // function; the callers' lambdas have the access.
  long long page = 1;
  for (long long requests = 1;; ++requests) {
    // Tested before sending: requests 1 to 1000 go out and the 1001st throws. A list whose 1000th
    // page is its last still ends normally.
    if (requests > MAX_LIST_REQUESTS)
      throw GithubPayloadError("GitHub list " + path + " did not end after 1000 requests");
    params["page"] = page;
    std::optional<long long> next;
    json::value data = get(path, params, &next);
    // False from on_page stops the walk at once, without looking at the next page number.
    if (!on_page(std::move(data))) return;
    next = following_page(path, page, next);
    if (!next) return;
    page = *next;
  }
}

}  // namespace

json::object GithubRestClient::get_user(const std::string& login) const {
  json::value data = get("/users/" + kivo_core::path_segment("login", login), {});
  // An answer of another kind gives an empty object, so callers may find "login" missing.
  return data.is_object() ? std::move(data.get_object()) : json::object();
}

GithubRepository GithubRestClient::get_repo(const std::string& full_name) const {
  return repository_of(get(repository_path(full_name), {}));
}

long long GithubRestClient::get_commit_count(
    const std::string& full_name, const std::string& author,
    const std::optional<kivo::datetime::DateTime>& since,
    const std::optional<kivo::datetime::DateTime>& until) const {
  json::object params{{"author", author}};
  if (since) params["since"] = utc_bound(*since);
  if (until) params["until"] = utc_bound(*until);
  // With one commit per page the last page number equals the count: 57 commits give a last page of
  // 57. A single commit has no further pages, so the array size, 1, is used, and an empty list
  // gives 0.
  params["per_page"] = 1;
  // Sent directly and not through get(), which passes on only the "next" page and would lose
  // "last".
  GithubAPIResponse response = send_request_to_github(
      *auth_scheme_, repository_path(full_name) + "/commits", params, {}, "GET", base_url_);
  const auto last = response.pages.find("last");
  if (last != response.pages.end()) {
    if (const auto* number = std::get_if<std::int64_t>(&last->second)) return *number;
  }
  // Reached when there is no numeric last page; an answer that is not an array counts as 0.
  return response.data.is_array() ? static_cast<long long>(response.data.get_array().size()) : 0;
}

long long GithubRestClient::search_issues(const std::string& query,
                                          const std::function<void(json::object&&)>& sink) const {
  long long total = 0;
  walk_pages(
      "/search/issues", json::object{{"q", query}, {"per_page", SEARCH_PAGE_SIZE}},
      [&](json::value&& data) {
        answer::object_of(data, "the search answer");
        json::object& answer = data.get_object();
        // Each page that carries a count replaces the total, so the latest one is returned; it
        // stays 0 if none does.
        if (const json::value* count = answer.if_contains("total_count");
            count && count->is_int64())
          total = count->get_int64();
        // Without a sink only the total is wanted, so one request is enough. This must follow the
        // reading of total_count.
        if (!sink) return false;
        // A page without an items array delivers nothing, but the walk goes on. Items that are not
        // objects are skipped.
        if (json::value* items = answer.if_contains("items"); items && items->is_array()) {
          for (json::value& item : items->get_array())
            if (item.is_object()) sink(std::move(item.get_object()));
        }
        return true;
      },
      [this](const std::string& path, const json::object& params, std::optional<long long>* next) {
        return get(path, params, next);
      });
  return total;
}

void GithubOrganization::list_members(const std::function<void(json::value&&)>& sink) const {
  walk_pages(
      "/orgs/" + kivo_core::path_segment("organization", login_) + "/members",
      json::object{{"per_page", MEMBER_PAGE_SIZE}},
      [&](json::value&& data) {
        // Only the page is checked to be a list; the members themselves reach the sink unchecked,
        // so it must test their kind.
        answer::array_of(data, "the member list");
        for (json::value& member : data.get_array()) sink(std::move(member));
        return true;
      },
      [this](const std::string& path, const json::object& params, std::optional<long long>* next) {
        return client_.get(path, params, next);
      });
}

}  // namespace kivo::github
