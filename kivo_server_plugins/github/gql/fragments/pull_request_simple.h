// The short form of a pull request; also the base of the full pull-request record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/gql/fragments/label.h"
#include "kivo_server_plugins/github/gql/project_details.h"
#include "platform/datetime/iso8601.h"

namespace kivo::github {

// Selects `projectsV2` but not `projectItems`, unlike the full fragment, so a document built on it
// needs LabelFragment and ProjectFragment for its spreads.
inline constexpr std::string_view PULL_REQUEST_SIMPLE_FRAGMENT = R"(
    fragment PullRequestSimpleFragment on PullRequest {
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
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
    }
)";

struct GQLPullRequestSimple : GQLBaseModel {
  // Three states are possible in the type, but `mapping` produces only two: no value, or a list
  // with at least one login.
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> author;
  std::string body;
  std::string body_html;
  std::string body_text;
  bool closed = false;
  std::optional<bool> draft;
  std::optional<kivo::datetime::DateTime> closed_at;
  // Not optional, in line with `required()` in `describe`; closing and merging times are optional
  // because an open pull request has neither.
  kivo::datetime::DateTime created_at;
  kivo::datetime::DateTime updated_at;
  std::optional<kivo::datetime::DateTime> merged_at;
  std::int64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  // Follows the same rule as `assignees`: a pull request without labels has no value here.
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<GQLProjectDetails> project_details;

  // Also used by GQLPullRequest, which inherits these bindings, so a field added here appears in
  // both records.
  static void describe(kivo::record::Binder<GQLPullRequestSimple>& b);
  // GQLPullRequest calls this first and adds its keys to the returned object; avoid reusing its
  // key names here.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLPullRequestSimple&, const GQLPullRequestSimple&) = default;
};

}  // namespace kivo::github
