// The full GraphQL view of one pull request and its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/gql/fragments/issue_simple.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "kivo_server_plugins/github/gql/fragments/repository.h"

namespace kivo::github {

// Needs the definitions of LabelFragment, IssueSimpleFragment, ProjectItemFragment,
// ProjectFragment and RepositoryFragment in the same document, each once, even though
// IssueSimpleFragment spreads two of them again. The scalar names must stay in step with the keys
// read by the mapping of GQLPullRequestSimple.
inline constexpr std::string_view PULL_REQUEST_FRAGMENT = R"(
    fragment PullRequestFragment on PullRequest {
        assignees(first: 10) {
            nodes {
                login
            }
        }
        author {
            login
        }
        body
        bodyHTML
        bodyText
        closed
        isDraft
        closedAt
        createdAt
        updatedAt
        mergedAt
        number
        title
        url
        state
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closingIssuesReferences(first: 10) {
            nodes {
                ...IssueSimpleFragment
            }
        }
        projectItems(first: 10) {
            nodes {
                ...ProjectItemFragment
            }
        }
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
        repository {
            ...RepositoryFragment
        }
        comments {
            totalCount
        }
    }
)";

// Pull request complete model: the simple record's fields first, then its own.
struct GQLPullRequest : GQLPullRequestSimple {
  // A plain vector, so no closing issues means an empty list; the inherited `labels` and
  // `assignees` are optional instead.
  std::vector<GQLIssueSimple> closing_issues_references;
  std::optional<GQLRepository> repository;
  std::int64_t comments = 0;

  static void describe(kivo::record::Binder<GQLPullRequest>& b);
  // Hides the inherited static function of the same name. There is no virtual dispatch: the type
  // named in the call decides which mapping runs.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  // The defaulted comparison covers the inherited part as well as the three members above.
  friend bool operator==(const GQLPullRequest&, const GQLPullRequest&) = default;
};

}  // namespace kivo::github
