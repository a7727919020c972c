// The issue search's vocabulary: state filter, sort keys, record member names and the default
// field selection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

enum class IssueState { OPEN, CLOSED, ALL };
enum class IssueOrderBy { CREATED, UPDATED, COMMENTS };
enum class IssueFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  CREATOR,
  BODY,
  STATE,
  URL,
  LABELS,
  MILESTONE,
  COMMENTS,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  UPDATED_AT,
  PROJECT_DETAILS
};

std::string_view to_string(IssueState value);
std::string_view to_string(IssueOrderBy value);
std::string_view to_string(IssueFields value);
// The member of a value text; none for any other text.
std::optional<IssueState> issue_state_from(std::string_view text);
std::optional<IssueOrderBy> issue_order_by_from(std::string_view text);
std::optional<IssueFields> issue_field_from(std::string_view text);

// Every IssueFields member as text, ASSIGNEES before ASSIGNEE.
const std::vector<std::string>& CORE_FIELDS();

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::IssueState> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueState>& b);
};
template <>
struct kivo::record::Describe<kivo::github::IssueOrderBy> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueOrderBy>& b);
};
template <>
struct kivo::record::Describe<kivo::github::IssueFields> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueFields>& b);
};
