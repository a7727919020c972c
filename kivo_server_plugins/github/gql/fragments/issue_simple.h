// The short form of an issue, as a pull request carries its closing issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/gql/project_details.h"

namespace kivo::github {

// A document that includes this text must also define ProjectItemFragment and ProjectFragment,
// since GraphQL rejects a spread whose fragment is not defined. Both connections stop at ten
// nodes, so later ones are not fetched.
inline constexpr std::string_view ISSUE_SIMPLE_FRAGMENT = R"(
    fragment IssueSimpleFragment on Issue {
        id
        title
        parent {
            url
            number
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
    }
)";

struct GQLIssueSimple : GQLBaseModel {
  std::string id;
  std::string title;
  // Optional together with `parent_url`, so that the record can stand for an issue without a
  // parent.
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<GQLProjectDetails> project_details;

  static void describe(kivo::record::Binder<GQLIssueSimple>& b);
  // Works on the raw GraphQL node; when no storage is passed, Boost.JSON's default memory resource
  // is used.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLIssueSimple&, const GQLIssueSimple&) = default;
};

}  // namespace kivo::github
