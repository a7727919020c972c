/*
 * Collects a user's contributions per repository, by kind, from GitHub's GraphQL API, with a cache
 * entry for each kind. get_user_contributions first looks up the requested kinds, then asks for
 * the missing ones in a single query made of one piece per kind. Where a repository's
 * contributions go on past the first page, further queries follow its cursor and append to the
 * entry already built. A kind is cached after its last page has been read, so a failed walk leaves
 * no partial list behind.
 */
#include "kivo_server_plugins/github/gql/contributions.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/query_support.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "platform/record/bind.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// The placeholder takes the pieces of all kinds to fetch, so one request serves them together.
// $first is used inside the pieces, which is why they cannot be sent without this frame.
constexpr std::string_view CONTRIBUTIONS_QUERY = R"(
query userContributions(
    $login: String!,
    $from: DateTime,
    $to: DateTime,
    $first: Int,
    $organizationID: ID,
) {
    user(login: $login) {
        contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
{{fragments}}
        }
    }
}
)";

// Adds $fragmentCursor and takes the piece of one kind. There is a single cursor variable, so a
// request can follow one repository's contributions at a time.
constexpr std::string_view CONTRIBUTIONS_PAGINATION_QUERY = R"(
query userContributionsPagination(
    $login: String!,
    $from: DateTime,
    $to: DateTime,
    $first: Int,
    $fragmentCursor: String,
    $organizationID: ID,
) {
    user(login: $login) {
        contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
{{fragment}}
        }
    }
}
)";

// The first-page pieces ask for totalCount, which becomes total_count of the repository's entry.
// The limit of 100 is on repositories; the cursor belongs to the contributions inside one
// repository, so following it brings more contributions and not more repositories.
constexpr std::string_view COMMIT_CONTRIBUTIONS_PIECE = R"(
    commitContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first) {
            totalCount
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                repository {
                    owner {
                        login
                    }
                    name
                }
                commitCount
                occurredAt
            }
        }
    }
)";

// The later-page pieces leave out totalCount, since the entry already has it from the first page.
// The cursor is applied to the contributions of every repository in the answer, so the caller has
// to pick out the repository the cursor came from.
constexpr std::string_view COMMIT_CONTRIBUTIONS_PAGINATION_PIECE = R"(
    commitContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first, after: $fragmentCursor) {
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                repository {
                    owner {
                        login
                    }
                    name
                }
                commitCount
                occurredAt
            }
        }
    }
)";

// The enableDuplicate argument lets GitHub report an issue closed as a duplicate with that reason.
// The node members asked for here are the ones add_node_records copies.
constexpr std::string_view ISSUE_CONTRIBUTIONS_PIECE = R"(
    issueContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first) {
            totalCount
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                issue {
                    number
                    state
                    stateReason(enableDuplicate: true)
                    title
                    createdAt
                }
            }
        }
    }
)";

// The node members must stay the same as in the first-page piece, because add_node_records reads
// both kinds of page.
constexpr std::string_view ISSUE_CONTRIBUTIONS_PAGINATION_PIECE = R"(
    issueContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first, after: $fragmentCursor) {
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                issue {
                    number
                    state
                    stateReason(enableDuplicate: true)
                    title
                    createdAt
                }
            }
        }
    }
)";

// Pull requests have no stateReason here, and their records accordingly have no state_reason
// member.
constexpr std::string_view PULL_REQUEST_CONTRIBUTIONS_PIECE = R"(
    pullRequestContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first) {
            totalCount
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                pullRequest {
                    number
                    title
                    state
                    createdAt
                }
            }
        }
    }
)";

// Keep the nodes in step with the first-page piece above; a member missing here would be lost for
// later pages alone.
constexpr std::string_view PULL_REQUEST_CONTRIBUTIONS_PAGINATION_PIECE = R"(
    pullRequestContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first, after: $fragmentCursor) {
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                pullRequest {
                    number
                    title
                    state
                    createdAt
                }
            }
        }
    }
)";

// A node joins two objects: the number comes from the pull request, the state and the comment
// count from the review. Of the comments only the total is asked for, so no comment text is
// transferred.
constexpr std::string_view PULL_REQUEST_REVIEW_CONTRIBUTIONS_PIECE = R"(
    pullRequestReviewContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first) {
            totalCount
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                pullRequest {
                    number
                }
                pullRequestReview {
                    state
                    comments {
                        totalCount
                    }
                }
            }
        }
    }
)";

// Has the same node shape as the first-page piece, with the cursor added and totalCount of the
// contributions left out. The totalCount under comments stays, as it belongs to the review.
constexpr std::string_view PULL_REQUEST_REVIEW_CONTRIBUTIONS_PAGINATION_PIECE = R"(
    pullRequestReviewContributionsByRepository(maxRepositories: 100) {
        repository {
            owner {
                login
            }
            name
        }
        contributions(first: $first, after: $fragmentCursor) {
            pageInfo {
                hasNextPage
                endCursor
            }
            nodes {
                pullRequest {
                    number
                }
                pullRequestReview {
                    state
                    comments {
                        totalCount
                    }
                }
            }
        }
    }
)";

std::shared_ptr<spdlog::logger> contributions_logger() {
  return kivo::log::named("kivo_server_plugins.github.gql.contributions");
}

// The names must equal the connection names in the query pieces. With a wrong name by_repository
// would find no member and report an empty list instead of an error.
std::string_view connection_name(FragmentTypes kind) {
  switch (kind) {
    case FragmentTypes::COMMIT:
      return "commitContributionsByRepository";
    case FragmentTypes::ISSUE:
      return "issueContributionsByRepository";
    case FragmentTypes::PULL_REQUEST:
      return "pullRequestContributionsByRepository";
    case FragmentTypes::PULL_REQUEST_REVIEW:
      return "pullRequestReviewContributionsByRepository";
  }
  return "";
}

// Replaces each occurrence of placeholder in a copy of document. The placeholder must not be
// empty, since an empty text is found at every position and the loop would not end.
std::string fill_placeholder(std::string_view document, std::string_view placeholder,
                             std::string_view text) {
  std::string out(document);
  // The search goes on behind the inserted text, so a placeholder inside that text is left alone.
  for (auto at = out.find(placeholder); at != std::string::npos;
       at = out.find(placeholder, at + text.size()))
    out.replace(at, placeholder.size(), text);
  return out;
}

using answer::member_of;
using answer::object_member;

// The kind's by-repository list of data.user.contributionsCollection; absent reads as empty.
const json::array& by_repository(const json::object& data, FragmentTypes kind) {
  // Static because the function returns a reference, which has to stay valid after the call. In
  // the other case the reference points into data, so data must outlive its use.
  static const json::array empty;
  const json::object& collection =
      object_member(object_member(data, "user"), "contributionsCollection");
  const json::value* list = collection.if_contains(connection_name(kind));
  return list ? answer::array_of(*list, connection_name(kind)) : empty;
}

// Gives "owner/name", the key by which later pages are matched to their entry. The at and
// as_string calls throw if a part is missing or is not a string.
std::string repository_name(const json::object& element) {
  return answer::read("repository", [&] {
    const json::object& repository = object_member(element, "repository");
    return std::string(object_member(repository, "owner").at("login").as_string()) + "/" +
           std::string(repository.at("name").as_string());
  });
}

// Appends to out rather than replacing it, so the same function serves the first page and the
// pages after it. Commits add nothing: their entries keep an empty additional_data and carry the
// count in total_count.
void add_node_records(FragmentTypes kind, const json::object& contributions, json::array& out) {
  if (kind == FragmentTypes::COMMIT) return;
  for (const json::value& v : answer::array_member(contributions, "nodes")) {
    const json::object& node = answer::object_of(v, "a contribution");
    if (kind == FragmentTypes::ISSUE) {
      const json::object& issue = object_member(node, "issue");
      out.push_back(json::object{{"number", member_of(issue, "number")},
                                 {"title", member_of(issue, "title")},
                                 {"state", member_of(issue, "state")},
                                 {"state_reason", member_of(issue, "stateReason")},
                                 {"created_at", member_of(issue, "createdAt")}});
    } else if (kind == FragmentTypes::PULL_REQUEST) {
      const json::object& pull = object_member(node, "pullRequest");
      out.push_back(json::object{{"number", member_of(pull, "number")},
                                 {"title", member_of(pull, "title")},
                                 {"state", member_of(pull, "state")},
                                 {"created_at", member_of(pull, "createdAt")}});
    } else {
      // What remains here is the review kind, as commits returned at the top. A new kind would
      // also land in this branch unless it gets its own.
      const json::object& review = object_member(node, "pullRequestReview");
      out.push_back(
          json::object{{"number", member_of(object_member(node, "pullRequest"), "number")},
                       {"state", member_of(review, "state")},
                       {"comments", member_of(object_member(review, "comments"), "totalCount")}});
    }
  }
}

// The next page's cursor of element.contributions; nullopt when there is none or no page
// information. A next page without a new cursor is a GithubPayloadError.
std::optional<std::string> following_cursor(const json::object& element, FragmentTypes kind,
                                            const std::string& repository,
                                            std::set<std::string>& followed) {
  // Missing or oddly typed page information ends the walk quietly; the strict checks are left to
  // next_cursor, which runs once pageInfo is an object.
  const json::value* contributions = element.if_contains("contributions");
  if (!contributions || !contributions->is_object()) return std::nullopt;
  const json::value* info = contributions->get_object().if_contains("pageInfo");
  if (!info || !info->is_object()) return std::nullopt;
  // The set of followed cursors belongs to one repository and must be kept over its whole walk, so
  // that a repeated cursor can be noticed. The last argument says which list is being read.
  return gql_query::next_cursor(info->get_object(), followed,
                                std::string(to_string(kind)) + " contributions of " + repository);
}

// Writes the kinds for the log, for example ['commit', 'issue'].
std::string kinds_text(const std::vector<FragmentTypes>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i)
    out += std::string(i ? ", '" : "'") + std::string(to_string(kinds[i])) + "'";
  return out + "]";
}

}  // namespace

// These texts are part of the cache key and must agree with the values in the Describe
// specialisation at the end. Changing one means that entries stored under the old text are no
// longer found.
std::string_view to_string(FragmentTypes value) {
  switch (value) {
    case FragmentTypes::COMMIT:
      return "commit";
    case FragmentTypes::ISSUE:
      return "issue";
    case FragmentTypes::PULL_REQUEST:
      return "pull_request";
    case FragmentTypes::PULL_REQUEST_REVIEW:
      return "pull_request_review";
  }
  return "";
}

std::string_view contributions_query() { return CONTRIBUTIONS_QUERY; }
std::string_view contributions_pagination_query() { return CONTRIBUTIONS_PAGINATION_QUERY; }

// Gives the first-page piece of a kind; it fits the {{fragments}} placeholder and does not use
// $fragmentCursor.
std::string_view fragments_map(FragmentTypes kind) {
  switch (kind) {
    case FragmentTypes::COMMIT:
      return COMMIT_CONTRIBUTIONS_PIECE;
    case FragmentTypes::ISSUE:
      return ISSUE_CONTRIBUTIONS_PIECE;
    case FragmentTypes::PULL_REQUEST:
      return PULL_REQUEST_CONTRIBUTIONS_PIECE;
    case FragmentTypes::PULL_REQUEST_REVIEW:
      return PULL_REQUEST_REVIEW_CONTRIBUTIONS_PIECE;
  }
  return "";
}

// Gives the later-page piece of a kind. It needs $fragmentCursor, which only the pagination query
// declares.
std::string_view pagination_fragments_map(FragmentTypes kind) {
  switch (kind) {
    case FragmentTypes::COMMIT:
      return COMMIT_CONTRIBUTIONS_PAGINATION_PIECE;
    case FragmentTypes::ISSUE:
      return ISSUE_CONTRIBUTIONS_PAGINATION_PIECE;
    case FragmentTypes::PULL_REQUEST:
      return PULL_REQUEST_CONTRIBUTIONS_PAGINATION_PIECE;
    case FragmentTypes::PULL_REQUEST_REVIEW:
      return PULL_REQUEST_REVIEW_CONTRIBUTIONS_PAGINATION_PIECE;
  }
  return "";
}

// The result has one entry per distinct requested kind, in the order of the request, whether it
// came from the cache or from GitHub. An error during fetching leaves by exception, so the caller
// gets either all kinds or none.
UserContributions get_user_contributions(const kivo::auth::AuthenticationScheme& auth_scheme,
                                         kivo_core::CacheService& cache_service,
                                         const std::string& login, const std::string& since_text,
                                         const std::string& until_text,
                                         const std::vector<FragmentTypes>& requested_fragments,
                                         const std::optional<std::string>& organization_id) {
  const auto log = contributions_logger();
  // Normalising comes before the key is built, so "2024-01-05" and "2024-01-05T00:00:00Z" share a
  // cache entry. An unreadable date throws here, before the cache or GitHub is asked.
  const std::string since = to_datetime_string(since_text);
  const std::string until = to_datetime_string(until_text);
  // Part of the key because an answer depends on what the caller's credentials may see; without
  // it, one caller's list could be served to another.
  const std::string digest = token_digest(auth_scheme);
  // Everything that changes the answer must be in this key: user, time span, organisation and
  // kind. Without an organisation the text "None" takes its place.
  const auto key_of = [&](FragmentTypes kind) {
    return kivo_core::CacheService::build_key({"github", "contributions", digest, login, since,
                                               until, organization_id.value_or("None"),
                                               to_string(kind)});
  };

  UserContributions result;
  std::vector<FragmentTypes> to_fetch;
  for (const FragmentTypes kind : requested_fragments) {
    // Skips a kind that was requested twice. Asking for issue, commit, issue gives two entries,
    // and the later assignment by kind has one target.
    if (std::any_of(result.begin(), result.end(), [&](const auto& e) { return e.first == kind; }))
      continue;
    // The empty entry is added before the lookup, which fixes its position; a cached or fetched
    // list fills it afterwards.
    result.emplace_back(kind, json::array());
    std::optional<json::array> cached = kivo::common::read_cached(
        cache_service.get(key_of(kind)), "contribution list", [](json::value& v) {
          // Called for its check alone: as_object throws on an entry that is not an object, so
          // such a cached text is not accepted as a list.
          for (const json::value& entry : v.as_array()) (void)entry.as_object();
          return std::move(v.get_array());
        });
    if (cached) {
      log->info("Retrieved {} contributions from cache for user {}", to_string(kind), login);
      result.back().second = std::move(*cached);
    } else {
      to_fetch.push_back(kind);
    }
  }
  // With nothing left to fetch no request is sent. An empty list of requested kinds ends here as
  // well.
  if (to_fetch.empty()) {
    log->info("All requested fragments found in cache for user {}", login);
    return result;
  }
  log->info("Fetching {} contributions for user {}", kinds_text(to_fetch), login);

  std::string pieces;
  for (const FragmentTypes kind : to_fetch) {
    if (!pieces.empty()) pieces += "\n";
    pieces += fragments_map(kind);
  }
  // Without an organisation the variable is sent as null, so the contributions are not limited to
  // one.
  const json::value organization =
      organization_id ? json::value(*organization_id) : json::value(nullptr);
  const json::object variables{{"login", login},
                               {"from", since},
                               {"to", until},
                               {"first", DEFAULT_CONTRIBUTIONS_PER_PAGE},
                               {"organizationID", organization}};
  const json::object first = query_github_gql(
      auth_scheme, fill_placeholder(CONTRIBUTIONS_QUERY, "{{fragments}}", pieces), variables);

  for (const FragmentTypes kind : to_fetch) {
    json::array fragment_data;
    // A repository whose contributions go on after the first page, with the cursor to ask for next
    // and the cursors already seen.
    struct Paged {
      std::string repository;
      std::string cursor;
      std::set<std::string> followed;
    };
    std::vector<Paged> paged;
    for (const json::value& v : by_repository(first, kind)) {
      const json::object& element = answer::object_of(v, "a repository's contributions");
      const json::object& contributions = object_member(element, "contributions");
      json::array records;
      add_node_records(kind, contributions, records);
      const std::string name = repository_name(element);
      // total_count is GitHub's own number, not the length of additional_data. For a repository
      // with several pages the records are still incomplete here and grow in the walk below.
      fragment_data.push_back(json::object{{"repository", name},
                                           {"total_count", member_of(contributions, "totalCount")},
                                           {"additional_data", std::move(records)}});
      std::set<std::string> followed;
      // Repositories without a next page do not enter the list and cost no further request.
      if (auto next = following_cursor(element, kind, name, followed))
        paged.push_back({name, std::move(*next), std::move(followed)});
    }

    // A short walk raises: the partial list must not be cached as complete.
    const std::string document = fill_placeholder(CONTRIBUTIONS_PAGINATION_QUERY, "{{fragment}}",
                                                  pagination_fragments_map(kind));
    for (Paged& repo : paged) {
      // Runs at least once, as an entry in paged has a cursor. With cursor A the first page may
      // announce B; B is asked for next, and if that page announces nothing the walk ends after
      // two requests.
      for (bool more = true; more;) {
        json::object page_variables{{"login", login},
                                    {"from", since},
                                    {"to", until},
                                    {"first", DEFAULT_CONTRIBUTIONS_PER_PAGE},
                                    {"fragmentCursor", repo.cursor},
                                    {"organizationID", organization}};
        const json::object page = query_github_gql(auth_scheme, document, page_variables);
        // Points into page, so it is valid for this round of the loop and must not be kept beyond
        // it.
        const json::object* match = nullptr;
        // The answer lists the other repositories too, with a cursor that is not theirs; their
        // contributions are ignored.
        for (const json::value& v : by_repository(page, kind)) {
          const json::object& element = answer::object_of(v, "a repository's contributions");
          if (repository_name(element) == repo.repository) {
            match = &element;
            break;
          }
        }
        // The cursor promised more for this repository, so its absence is an error and not an end
        // of the list.
        if (!match)
          throw GithubPayloadError("GitHub answered no " + std::string(to_string(kind)) +
                                   " contributions of " + repo.repository +
                                   " for a page it announced");
        const json::object& contributions = object_member(*match, "contributions");
        const auto next = following_cursor(*match, kind, repo.repository, repo.followed);
        more = next.has_value();
        // The cursor has to move on before the next round, or the same page would be requested
        // again.
        if (next) repo.cursor = *next;
        // Finds the entry made from the first page by its "owner/name" text and adds the new
        // records behind those already there, keeping GitHub's order.
        for (json::value& entry : fragment_data) {
          json::object& e = entry.as_object();
          if (e.at("repository").as_string() == repo.repository) {
            add_node_records(kind, contributions, e.at("additional_data").as_array());
            break;
          }
        }
      }
    }

    // Reached after all pages of this kind have been read. If a later kind fails, the kinds
    // finished before it stay cached and a repeated call can take them from there.
    cache_service.set(key_of(kind), json::serialize(fragment_data), CONTRIBUTIONS_CACHE_TTL);
    log->info("Cached {} contributions for user {}", to_string(kind), login);
    // The move must come after the serialising above, which still needs the list. Kinds are
    // distinct in result, so the list is moved once.
    for (auto& entry : result)
      if (entry.first == kind) entry.second = std::move(fragment_data);
  }

  for (const auto& [kind, list] : result)
    log->info("Collected {} {} contributions", list.size(), to_string(kind));
  log->info("Completed fetching contributions for user {}", login);
  return result;
}

}  // namespace kivo::github

// Ties each member to its name and its value text, for example PULL_REQUEST to "pull_request". The
// value texts repeat those of to_string, so a new kind has to be added in both places, and in the
// switches over the pieces and connection names.
void kivo::record::Describe<kivo::github::FragmentTypes>::describe(
    kivo::record::EnumBinder<kivo::github::FragmentTypes>& b) {
  using kivo::github::FragmentTypes;
  b.name("FragmentTypes").description("Fragment types for GitHub GraphQL API.");
  b.value(FragmentTypes::COMMIT, "COMMIT", "commit")
      .value(FragmentTypes::ISSUE, "ISSUE", "issue")
      .value(FragmentTypes::PULL_REQUEST, "PULL_REQUEST", "pull_request")
      .value(FragmentTypes::PULL_REQUEST_REVIEW, "PULL_REQUEST_REVIEW", "pull_request_review");
}
