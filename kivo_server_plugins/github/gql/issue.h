// Issue query documents, the issue filter and the issue order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"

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

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::GQLIssueState> {
  static void describe(kivo::record::EnumBinder<kivo::github::GQLIssueState>& b);
};
