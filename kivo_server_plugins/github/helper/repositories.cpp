/*
 * Reads commits, collaborators, releases, languages and organisation members from GitHub's REST
 * API. The three paged lists share one route: sanitise the paging, collect the query, then let
 * paged_read send a single request, turn each element into a record and build the page metadata.
 * The member list instead follows GitHub's pages to the end and is cached per organisation and
 * caller. The two enums have their texts both in to_string, which feeds the query, and in the
 * Describe bodies at the end, so a new enumerator needs an entry in each.
 */
#include "kivo_server_plugins/github/helper/repositories.h"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/path_segment.h"
#include "platform/record/record.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// `ending` is appended as it stands and brings its own slash: owner "a", repo "b" and "/commits"
// give "repos/a/b/commits".
std::string repository_path(const std::string& owner, const std::string& repo,
                            std::string_view ending) {
  return "repos/" + kivo_core::path_segment("owner", owner) + "/" +
         kivo_core::path_segment("repo", repo) + std::string(ending);
}

// One page request and its page metadata; `make` turns each element into a record.
template <class R, class Make>
std::pair<std::vector<R>, json::object> paged_read(const kivo::auth::AuthenticationScheme& auth,
                                                   const std::string& path, json::object params,
                                                   long long per_page, long long page, Make make) {
  // `params` is copied into the request, not moved, because the metadata below needs it again.
  const GithubAPIResponse response = send_request_to_github(auth, path, params, {});
  const json::array& data = answer::array_of(response.data, "the list");
  std::vector<R> records;
  records.reserve(data.size());
  // An exception from `make` ends the whole read, so a caller never receives a page with elements
  // silently missing.
  for (const json::value& item : data) records.push_back(make(item));
  // data.size() counts the elements of this page, not of the whole list.
  json::object meta = create_github_pagination_meta(
      response.pages, per_page, page, static_cast<long long>(data.size()), path, params, auth);
  return {std::move(records), std::move(meta)};
}

}  // namespace

std::string_view to_string(GithubCollaboratorAffiliation value) {
  switch (value) {
    case GithubCollaboratorAffiliation::OUTSIDE:
      return "outside";
    case GithubCollaboratorAffiliation::DIRECT:
      return "direct";
    case GithubCollaboratorAffiliation::ALL:
      return "all";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, so compilers can warn when a new enumerator lacks a case.
  return "all";
}

std::string_view to_string(GithubCollaboratorPermission value) {
  switch (value) {
    case GithubCollaboratorPermission::PULL:
      return "pull";
    case GithubCollaboratorPermission::TRIAGE:
      return "triage";
    case GithubCollaboratorPermission::PUSH:
      return "push";
    case GithubCollaboratorPermission::MAINTAIN:
      return "maintain";
    case GithubCollaboratorPermission::ADMIN:
      return "admin";
  }
  // As above, only for a value outside the enumerators; it falls back to "pull".
  return "pull";
}

std::pair<std::vector<Commit>, json::object> get_repository_commits(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const CommitListOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  // Each pair points at an optional, so nothing is copied for the test. Only filters that are set
  // reach the query: with just `sha` given, it holds sha, per_page and page.
  for (const auto& [name, value] :
       {std::pair{"sha", &options.sha}, std::pair{"path", &options.path},
        std::pair{"author", &options.author}, std::pair{"since", &options.since},
        std::pair{"until", &options.until}})
    if (*value) params[name] = **value;
  params["per_page"] = per_page;
  params["page"] = page;
  // `per_page` and `page` are passed beside `params` because the metadata takes them as numbers of
  // their own.
  return paged_read<Commit>(
      auth_scheme, repository_path(owner, repo, "/commits"), std::move(params), per_page, page,
      [](const json::value& v) { return Commit::from_dict(answer::object_of(v, "a commit")); });
}

std::pair<std::vector<Collaborator>, json::object> get_repository_collaborators(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const CollaboratorListOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  // The enum texts go straight into the query, so to_string must return the words GitHub expects.
  // An unset option adds no parameter.
  if (options.affiliation) params["affiliation"] = to_string(*options.affiliation);
  if (options.permission) params["permission"] = to_string(*options.permission);
  params["per_page"] = per_page;
  params["page"] = page;
  return paged_read<Collaborator>(
      auth_scheme, repository_path(owner, repo, "/collaborators"), std::move(params), per_page,
      page, [](const json::value& v) {
        // object_of comes first because from_dict is given an object here, not a bare JSON value.
        return Collaborator::from_dict(answer::object_of(v, "a collaborator"));
      });
}

std::pair<std::vector<Release>, json::object> get_repository_releases(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, std::optional<long long> per_page_in,
    std::optional<long long> page_in) {
  const long long per_page = get_sanitized_per_page(per_page_in);
  const long long page = get_sanitized_page(page_in);
  // There are no filters, so the query is just the paging. Release::from_dict takes the JSON value
  // itself, hence no object_of step as in the other two lists.
  return paged_read<Release>(auth_scheme, repository_path(owner, repo, "/releases"),
                             json::object{{"per_page", per_page}, {"page", page}}, per_page, page,
                             [](const json::value& v) { return Release::from_dict(v); });
}

json::value get_repository_languages(const std::string& owner, const std::string& repo,
                                     const kivo::auth::AuthenticationScheme& auth_scheme) {
  // Only the body is kept; the page links of the response are dropped.
  return send_request_to_github(auth_scheme, repository_path(owner, repo, "/languages"), {}, {})
      .data;
}

std::vector<std::string> get_organization_members(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& organization) {
  // The digest separates callers, since GitHub may show different members to different tokens.
  // Without it one caller's list would be served to another.
  const std::string key = kivo_core::CacheService::build_key(
      {"github", "organization", "members", organization, token_digest(auth_scheme)});
  // as_array and as_string throw on a value of the wrong kind, so an entry of another shape cannot
  // turn into a list of logins. A hit returns before any request is sent.
  if (auto cached = kivo::common::read_cached(cache_service.get(key), "organization member list",
                                              [](const json::value& decoded) {
                                                std::vector<std::string> logins;
                                                for (const json::value& login : decoded.as_array())
                                                  logins.emplace_back(login.as_string());
                                                return logins;
                                              }))
    return std::move(*cached);
  // Every page along the Link header's "next" page number.
  const std::string path =
      "orgs/" + kivo_core::path_segment("organization", organization) + "/members";
  // `logins` is the result and `stored` the same list as JSON for the cache; both grow together,
  // so a later hit gives the same logins in the same order.
  std::vector<std::string> logins;
  json::array stored;
  for (long long page = 1, requests = 0;; ++requests) {
    // Checked before sending, with `requests` counting the finished ones: at most
    // MAX_LIST_REQUESTS requests go out. Running into the limit throws instead of returning a
    // shortened list.
    if (requests == MAX_LIST_REQUESTS)
      throw GithubPayloadError("The member list of " + organization + " did not end after " +
                               std::to_string(MAX_LIST_REQUESTS) + " pages");
    const GithubAPIResponse response = send_request_to_github(
        auth_scheme, path, json::object{{"per_page", MAXIMUM_ITEM_PER_PAGE}, {"page", page}}, {});
    for (const json::value& member : answer::array_of(response.data, "the members")) {
      const json::value& login_value =
          answer::member_of(answer::object_of(member, "a member"), "login");
      // One member without a text login refuses the whole answer, so neither the result nor the
      // cache gets a gap.
      if (!login_value.is_string()) answer::refuse("login should be a text");
      const json::string& login = login_value.get_string();
      logins.emplace_back(login);
      stored.emplace_back(login);
    }
    const auto next = response.pages.find("next");
    // The last page has no "next" link. An entry that is not an integer ends the loop too, because
    // only a page number can be followed.
    if (next == response.pages.end() || !std::holds_alternative<std::int64_t>(next->second)) break;
    // On page 3, a next page of 4 goes on, while 3 or 2 ends the loop and keeps what was gathered.
    // The page number therefore rises with every round.
    const long long next_page = std::get<std::int64_t>(next->second);
    if (next_page <= page) break;  // a link back or to itself would never end
    page = next_page;
  }
  // Reached only when the loop ended normally; an exception on a later page leaves the cache
  // untouched, so no partial list is stored. An organisation without visible members is stored as
  // "[]".
  cache_service.set(key, json::serialize(stored), MEMBERS_CACHE_TTL);
  return logins;
}

}  // namespace kivo::github

namespace rec = kivo::record;

void rec::Describe<kivo::github::GithubCollaboratorAffiliation>::describe(
    rec::EnumBinder<kivo::github::GithubCollaboratorAffiliation>& b) {
  using E = kivo::github::GithubCollaboratorAffiliation;
  b.name("GithubCollaboratorAffiliation").description("Github Collaborator Affiliation.");
  // Each entry gives the enumerator, its name and its text. The texts have to stay equal to those
  // of to_string above, or the described value and the one sent to GitHub would differ.
  b.value(E::OUTSIDE, "OUTSIDE", "outside")
      .value(E::DIRECT, "DIRECT", "direct")
      .value(E::ALL, "ALL", "all");
}

void rec::Describe<kivo::github::GithubCollaboratorPermission>::describe(
    rec::EnumBinder<kivo::github::GithubCollaboratorPermission>& b) {
  using E = kivo::github::GithubCollaboratorPermission;
  b.name("GithubCollaboratorPermission").description("Github Collaborator Permissions.");
  // The same pairing as for the affiliation: a text changed here has to change in to_string as
  // well.
  b.value(E::PULL, "PULL", "pull")
      .value(E::TRIAGE, "TRIAGE", "triage")
      .value(E::PUSH, "PUSH", "push")
      .value(E::MAINTAIN, "MAINTAIN", "maintain")
      .value(E::ADMIN, "ADMIN", "admin");
}
