/*
 * Answers the repository routes by calling one GitHub helper per request and shaping its result
 * for the caller. Each handler first gets an authentication scheme from the headers, then passes
 * on the request's filters and paging. Commits and collaborators go through plain_page, which
 * turns records into JSON objects, while releases and contributors are returned as their helpers
 * give them. The commit search does the most shaping: it settles which fields to ask for, lends
 * the shared cache to the search, and answers either a processing marker or the commits with a
 * meta object built from the result.
 */
#include "kivo_server_plugins/github/routes/repositories.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/helper/commits.h"
#include "kivo_server_plugins/github/helper/contributions.h"
#include "kivo_server_plugins/github/helper/metrics.h"
#include "kivo_server_plugins/github/helper/repositories.h"
#include "kivo_server_plugins/github/routes/issues.h"
#include "kivo_server_plugins/github/routes/plain_shapes.h"
#include "platform/record/record.h"

namespace kivo::github::routes {

namespace json = boost::json;
using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

namespace {

// What MCP clients see as the tools' descriptions.
constexpr const char* GET_COMMITS_DOC =
    R"(Lists the commits of a repository. The commits can be filtered by various parameters.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* SEARCH_COMMITS_DOC =
    R"(Searches the commits of a repository. The commits can be filtered by various parameters.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    If background processing is enabled, returns 202 Accepted with a message.
    Otherwise, returns the search results.)";

constexpr const char* GET_COLLABORATORS_DOC = R"(Gets the list of collaborators of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* GET_RELEASES_DOC = R"(Lists the releases of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* GET_CONTRIBUTORS_DOC = R"(Lists the contributors of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* GET_LANGUAGES_DOC = R"(Lists the languages of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* SEARCH_CONTRIBUTIONS_DOC = R"(Searches the contributions of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

// The first segment of each response path, once each, in order: "author_name.x" selects the
// search's "author_name".
std::vector<std::string> commit_fields_of_paths(const std::vector<std::string>& paths) {
  // Comes into play when search_commits has no explicit field list. For {"author_name.x", "sha",
  // "author_name.y"} the result is {"author_name", "sha"}.
  std::vector<std::string> out;
  for (const auto& path : paths) {
    // Without a dot, find gives npos and substr keeps the whole path, so "sha" stays "sha".
    std::string first = path.substr(0, path.find('.'));
    // The search through the output, rather than a sorted set, keeps the order of first
    // appearance. The string is moved only after the comparison has finished with it.
    if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(std::move(first));
  }
  return out;
}

// GitHub's members of each record, in their declared order.
template <class R>
HandlerResult plain_page(std::pair<std::vector<R>, json::object> page) {
  // The page is taken by value so that its meta object can be moved into the answer; the records
  // are only read. An empty page gives an empty array and still carries its meta.
  json::array items;
  items.reserve(page.first.size());
  for (const R& record : page.first) items.emplace_back(record.to_dict());
  return HandlerResult::pair(std::move(items), std::move(page.second));
}

// A contributor as GitHub's published description has it: an account, or an anonymous
// contributor (type "Anonymous", with name and email).
struct RepositoryContributor {
  std::string type;
  std::int64_t contributions = 0;
  std::optional<std::string> login;
  std::optional<std::int64_t> id;
  std::optional<std::string> node_id;
  std::optional<std::string> avatar_url;
  std::optional<std::string> html_url;
  std::optional<std::string> url;
  std::optional<bool> site_admin;
  std::optional<std::string> name;
  std::optional<std::string> email;
  // type and contributions are required; the rest default to null, because an anonymous
  // contributor has no account members and an account need not have a name or email. In this file
  // the record only describes the result type of /list_contributors: get_contributors never fills
  // one, so a change here alters the declared shape and not the data sent.
  static void describe(kivo::record::Binder<RepositoryContributor>& b) {
    using C = RepositoryContributor;
    b.name("RepositoryContributor").description("Contributor");
    b.field("type", &C::type).required().description("User, Bot or Anonymous");
    b.field("contributions", &C::contributions).required().description("Commits");
    b.field("login", &C::login).default_value(nullptr).description("The account's login");
    b.field("id", &C::id).default_value(nullptr).description("The account's ID");
    b.field("node_id", &C::node_id).default_value(nullptr).description("Its GraphQL ID");
    b.field("avatar_url", &C::avatar_url).default_value(nullptr).description("Its avatar");
    b.field("html_url", &C::html_url).default_value(nullptr).description("Its profile page");
    b.field("url", &C::url).default_value(nullptr).description("Its API address");
    b.field("site_admin", &C::site_admin).default_value(nullptr).description("A GitHub admin");
    b.field("name", &C::name).default_value(nullptr).description("An anonymous one's name");
    b.field("email", &C::email).default_value(nullptr).description("An anonymous one's email");
  }
};

}  // namespace

void GithubRepositoriesRoutes::declare_routes(
    kivo::handler::RouteTable<GithubRepositoriesRoutes>& routes) {
  using G = GithubRepositoriesRoutes;
  // These names match the handlers' parameters in order; each handler below takes the request
  // first and the headers second.
  const std::vector<kivo::handler::Param> params = {"request", "http_headers"};
  using kivo::handler::type_of;
  // The path says list while the route's name says get, and the other listings below follow the
  // same pattern. Both strings are visible from outside, so renaming the method does not call for
  // changing either.
  routes.post("/list_commits", "get_commits", GET_COMMITS_DOC, &G::get_commits, params)
      .result_type(type_of<std::pair<std::vector<Commit>, json::object>>());
  // Declared with the background result type since the handler may answer with a marker before the
  // commits are there. This is the one route of the table kept out of MCP.
  routes.post("/search_commits", "search_commits", SEARCH_COMMITS_DOC, &G::search_commits, params)
      .result_type(background_search_result())
      .exclude_from_mcp();
  routes
      .post("/list_collaborators", "get_collaborators", GET_COLLABORATORS_DOC,
            &G::get_collaborators, params)
      .result_type(type_of<std::pair<std::vector<Collaborator>, json::object>>());
  routes.post("/list_releases", "get_releases", GET_RELEASES_DOC, &G::get_releases, params)
      .result_type(type_of<std::pair<std::vector<Release>, json::object>>());
  // Uses the local RepositoryContributor record as the item type, with a plain JSON object as the
  // page meta.
  routes
      .post("/list_contributors", "get_contributors", GET_CONTRIBUTORS_DOC, &G::get_contributors,
            params)
      .result_type(type_of<std::pair<std::vector<RepositoryContributor>, json::object>>());
  // Language name -> bytes of code.
  routes.post("/list_languages", "get_languages", GET_LANGUAGES_DOC, &G::get_languages, params)
      .result_type(kivo::handler::type_of<std::map<std::string, std::int64_t>>());
  routes
      .post("/search_contributions", "search_contributions", SEARCH_CONTRIBUTIONS_DOC,
            &G::search_contributions, params)
      .result_type(kivo::handler::type_of<ContributionStats>());
}

HandlerResult GithubRepositoriesRoutes::get_commits(
    const requests::GetCommitsRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The options carry the request's filters and paging unchanged; the helper's records and page
  // meta then go through plain_page to become JSON.
  return plain_page(get_repository_commits(request.owner, request.repo, *auth_scheme,
                                           {.sha = request.sha,
                                            .path = request.path,
                                            .author = request.author,
                                            .since = request.since,
                                            .until = request.until,
                                            .per_page = request.per_page,
                                            .page = request.page}));
}

HandlerResult GithubRepositoriesRoutes::search_commits(
    const requests::SearchCommitsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // Stays nullopt when the request names neither fields nor response paths, which leaves the
  // choice of fields to the search.
  std::optional<std::vector<std::string>> fields;
  if (request.fields) {
    // Engages the optional before the loop, so an empty list in the request becomes an empty
    // vector and not nullopt; the check after this block treats both alike.
    fields.emplace();
    for (const CommitFields f : *request.fields) fields->emplace_back(to_string(f));
  }
  // Explicit fields win over response paths. With fields {"sha"} and response paths
  // {"author_name.x"}, only "sha" is asked for; with fields absent or empty, the same paths give
  // {"author_name"}. Empty response paths change nothing.
  if (request.response_fields && !request.response_fields->empty() && (!fields || fields->empty()))
    fields = commit_fields_of_paths(*request.response_fields);

  // The search gives back a JSON object and a separate list of errors, so a result can come with
  // errors beside it. The cache goes over as a raw pointer: ownership stays with this object's
  // shared pointer.
  auto [result, errors] =
      search_repository_commits(*auth_scheme, {.repositories = request.repositories,
                                               .since = request.since,
                                               .until = request.until,
                                               .author = request.author,
                                               .fields = std::move(fields),
                                               .summarize = request.summarize,
                                               .cache_service = cache.get(),
                                               .callback_urls = request.callback_urls,
                                               .waiting = request.waiting});
  // The key may be absent, so it is looked up without throwing, and its type is checked before
  // get_bool, which requires a boolean. This test comes before the code that reads "total_commits"
  // and "commits", because at() throws on a missing key and a running search is only asked for its
  // "repositories".
  const json::value* processing = result.if_contains("is_processing");
  if (processing && processing->is_bool() && processing->get_bool())
    return HandlerResult::status_marker(
        json::object{{"is_processing", true}, {"repositories", result.at("repositories")}});

  // The errors travel in the meta object as JSON strings, so they reach the caller together with
  // the commits that were found. Without errors the array is empty, not null.
  json::array error_texts;
  for (auto& e : errors) error_texts.emplace_back(std::move(e));
  // The counts are optional in the result. The pointer refers into result, which gains no keys
  // before the value is copied into meta.
  const json::value* author_counts = result.if_contains("author_commit_counts");
  json::object meta;
  meta["repositories"] = result.at("repositories");
  meta["total"] = result.at("total_commits");
  // The key is set even without counts, as null, so callers find the same four meta keys in every
  // finished answer.
  meta["author_summary"] = author_counts ? *author_counts : json::value(nullptr);
  meta["errors"] = std::move(error_texts);
  // Only the commits are moved out, and last, once the meta object holds its own copies of the
  // other members.
  return HandlerResult::pair(std::move(result.at("commits")), std::move(meta));
}

HandlerResult GithubRepositoriesRoutes::get_collaborators(
    const requests::GetCollaboratorsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // Same path as get_commits: affiliation, permission and paging go to the helper, and plain_page
  // turns the collaborators into JSON.
  return plain_page(get_repository_collaborators(request.owner, request.repo, *auth_scheme,
                                                 {.affiliation = request.affiliation,
                                                  .permission = request.permission,
                                                  .per_page = request.per_page,
                                                  .page = request.page}));
}

HandlerResult GithubRepositoriesRoutes::get_releases(
    const requests::GetReleasesRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The helper's result converts straight into the answer, without plain_page.
  return get_repository_releases(request.owner, request.repo, *auth_scheme, request.per_page,
                                 request.page);
}

HandlerResult GithubRepositoriesRoutes::get_contributors(
    const requests::GetContributorsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // anon starts out unset and is filled in below only when the caller asked for anonymous
  // contributors.
  ContributorsOptions options{
      .anon = std::nullopt, .per_page = request.per_page, .page = request.page};
  // Comparing the optional with true is false for an unset value as well as for false, so both
  // leave the option out. Only true sets it, and then as the text "true" and not as a JSON
  // boolean.
  if (request.anon == true) options.anon = json::string("true");
  return get_repository_contributors(request.owner, request.repo, *auth_scheme, options);
}

HandlerResult GithubRepositoriesRoutes::get_languages(
    const requests::BasicRepositoryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The keys of this object are data, not field names: an entry such as "Python" with its byte
  // count must keep its spelling, which is why the answer is built with verbatim_keys.
  return HandlerResult::verbatim_keys(
      get_repository_languages(request.owner, request.repo, *auth_scheme));
}

HandlerResult GithubRepositoriesRoutes::search_contributions(
    const requests::SearchContributorsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The helper answers with a variant: a text or the statistics.
  auto found = search_contributors(*auth_scheme, request.repositories, request.name, request.since,
                                   request.until);
  // get_if gives null when the variant holds no text, so the std::get below is reached only with
  // the other alternative. The text is sent as a plain JSON string in an ordinary answer, not
  // thrown as an error.
  if (auto* message = std::get_if<std::string>(&found)) return json::value(*message);
  return std::get<ContributionStats>(found);
}

}  // namespace kivo::github::routes
