// The number and project links of every issue of a repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/gql/project_details.h"

namespace kivo::github {

// Selects the number beside the project links so that each result can be matched to its issue.
// ProjectItemFragment and ProjectFragment must be defined in the same document, and each
// connection returns at most 10 entries.
inline constexpr std::string_view ISSUE_PROJECT_DETAILS_FRAGMENT = R"(
    fragment IssueProjectDetails on Issue {
        number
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
    }
)";

struct GQLIssueProjectDetails : GQLBaseModel {
  std::int64_t number = 0;
  // Optional, unlike number, so a record can exist for an issue without project links.
  std::optional<GQLProjectDetails> project_details;

  static void describe(kivo::record::Binder<GQLIssueProjectDetails>& b);
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLIssueProjectDetails&, const GQLIssueProjectDetails&) = default;
};

}  // namespace kivo::github
