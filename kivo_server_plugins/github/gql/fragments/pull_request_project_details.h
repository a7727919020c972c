// The number and project links of every pull request of a repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/gql/project_details.h"

namespace kivo::github {

// The fragment's own name has no `Fragment` suffix, so an operation must spread it as
// `...PullRequestProjectDetails`. The document must also define the two fragments spread inside.
// Only the first ten project items and the first ten projects are requested.
inline constexpr std::string_view PULL_REQUEST_PROJECT_DETAILS_FRAGMENT = R"(
    fragment PullRequestProjectDetails on PullRequest {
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

struct GQLPullRequestProjectDetails : GQLBaseModel {
  std::int64_t number = 0;
  // Kept apart from `number`, so an entry can still identify its pull request when this holds
  // nothing.
  std::optional<GQLProjectDetails> project_details;

  static void describe(kivo::record::Binder<GQLPullRequestProjectDetails>& b);
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLPullRequestProjectDetails&,
                         const GQLPullRequestProjectDetails&) = default;
};

}  // namespace kivo::github
