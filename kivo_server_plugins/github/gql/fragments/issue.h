// The full GraphQL view of one issue and its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/gql/fragments/label.h"
#include "kivo_server_plugins/github/gql/fragments/milestone.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "kivo_server_plugins/github/gql/fragments/repository.h"
#include "kivo_server_plugins/github/gql/project_details.h"
#include "platform/datetime/iso8601.h"

namespace kivo::github {

// GQLIssue::mapping reads members in this order, so keep both in step. A document using this
// fragment must also define the label, pull request, milestone, project and repository fragments
// spread here. Each connection stops at 10 entries: an issue with 12 labels yields 10, with no
// sign that more exist.
inline constexpr std::string_view ISSUE_FRAGMENT = R"(
    fragment Issue on Issue {
        id
        number
        url
        assignees(first: 10) {
            nodes {
                login
            }
        }
        body
        state
        closedAt
        parent {
            number
            url
        }
        author {
            login
        }
        createdAt
        updatedAt
        title
        comments {
            totalCount
        }
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closedByPullRequestsReferences(first: 10) {
            nodes {
                ...PullRequestSimpleFragment
            }
        }
        milestone {
            ...MilestoneFragment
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
    }
)";

// Issue model.
struct GQLIssue : GQLBaseModel {
  std::string id;
  // Set even for an unassigned issue when built by from_dict, as mapping writes an empty list.
  std::optional<std::vector<std::string>> assignees;
  std::int64_t number = 0;
  std::string body;
  std::string state;
  std::optional<kivo::datetime::DateTime> closed_at;
  // No value, rather than an empty list, when no closing pull request is returned; labels behaves
  // alike.
  std::optional<std::vector<GQLPullRequestSimple>> closed_by;
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<GQLMilestone> milestone;
  std::optional<GQLProjectDetails> project_details;
  std::optional<std::string> author;
  kivo::datetime::DateTime created_at;
  kivo::datetime::DateTime updated_at;
  std::string title;
  std::string url;
  // Comes from the same parent node as parent_url; both are null for an issue without one.
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<GQLRepository> repository;
  // The connection's totalCount; the comments themselves are not fetched.
  std::int64_t comments = 0;

  static void describe(kivo::record::Binder<GQLIssue>& b);
  // The result lives in `sp`. from_dict passes an arena that ends with the call, so nothing in the
  // returned object may be kept beyond it.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLIssue&, const GQLIssue&) = default;
};

}  // namespace kivo::github
