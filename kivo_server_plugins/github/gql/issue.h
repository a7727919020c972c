// Issue query documents, the issue filter and the issue order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"
#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "kivo_server_plugins/github/http/cursor_meta.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// Issue state enum.
enum class GQLIssueState { OPEN, CLOSED };
std::string_view to_string(GQLIssueState value);

// Issue filter model. Every field is optional and absent by default.
struct GQLIssueFilter {
  std::optional<std::string> assignee;
  std::optional<std::string> created_by;
  std::optional<std::string> mentioned;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> milestone;
  std::optional<std::string> milestone_number;
  std::optional<std::string> since;
  std::optional<std::vector<GQLIssueState>> states;

  static void describe(kivo::record::Binder<GQLIssueFilter>& b);
  // One member per field that holds a value, in field order, keys camel-cased.
  boost::json::object to_dict() const;
};

// Issue order model; its plain form is the `orderBy` variable. A member left out stays none;
// a null given for it is refused.
struct GQLIssueOrder {
  std::optional<GQLIssueOrderBy> field;
  std::optional<std::string> direction;

  static void describe(kivo::record::Binder<GQLIssueOrder>& b);
  boost::json::object to_variable() const;  // {"field": ..., "direction": ...}
};

// Documents, assembled once: the fragments they need and the operation, joined by "\n\n".
const std::string& GQL_GET_ISSUE_QUERY();
const std::string& GQL_GET_LIST_ISSUE_QUERY();                        // holds {page_query}
const std::string& GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY();  // holds {page_query}

// The document with "{page_query}" replaced by `page_query` (construct_page_query's text).
std::string with_page_query(const std::string& document, std::string_view page_query);

// One issue by number; none when GitHub answers a null issue.
std::optional<GQLIssue> gql_get_issue(const kivo::auth::AuthenticationScheme& auth_scheme,
                                      const std::string& owner, const std::string& repo,
                                      std::int64_t issue_id);

struct GqlListIssuesOptions {
  // A GQLIssueOrderBy text; none or "" gives UPDATED_AT, another text a std::invalid_argument
  // before anything is sent.
  std::optional<std::string> order_by = "UPDATED_AT";
  std::optional<std::string> direction = "DESC";  // none or "": DESC; sent unchanged
  std::optional<long long> per_page;
  std::optional<std::string> cursor;
  bool from_last = false;
  std::optional<GQLIssueFilter> filter_by;  // none: filterBy null
};

// One cursor page of a repository's issues (a null node stays a null entry) and its metadata.
std::pair<std::vector<std::optional<GQLIssue>>, GithubApiCursorMeta> gql_list_issues(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const GqlListIssuesOptions& options = {});

// The project details of every issue of the repository, pages of 100 in GitHub's order. The
// walk also ends, with a warning, when GitHub reports a next page without a new cursor.
std::vector<std::optional<GQLIssueProjectDetails>> gql_get_all_issues_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::GQLIssueState> {
  static void describe(kivo::record::EnumBinder<kivo::github::GQLIssueState>& b);
};
