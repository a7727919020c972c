#include "kivo_server_plugins/github/tasks/search_issues_task.h"

#include <array>
#include <cctype>

#include "platform/record/bind.h"

namespace kivo::github {
namespace {

constexpr std::array<std::string_view, 3> ISSUE_STATE_TEXTS = {"open", "closed", "all"};
constexpr std::array<std::string_view, 3> ISSUE_ORDER_TEXTS = {"created", "updated", "comments"};
constexpr std::array<std::string_view, 15> ISSUE_FIELD_TEXTS = {
    "repository", "number",    "title",      "creator",    "body",
    "state",      "url",       "labels",     "milestone",  "comments",
    "assignee",   "assignees", "created_at", "updated_at", "project_details"};

template <class E, std::size_t N>
std::optional<E> member_of_text(const std::array<std::string_view, N>& texts,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <class E, std::size_t N>
void describe_texts(kivo::record::EnumBinder<E>& b, const char* name,
                    const std::array<std::string_view, N>& texts) {
  b.name(name);
  for (std::size_t i = 0; i < N; ++i) {
    std::string upper(texts[i]);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.value(static_cast<E>(i), upper, boost::json::string(texts[i]));
  }
}

}  // namespace

std::string_view to_string(IssueState value) {
  return ISSUE_STATE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(IssueOrderBy value) {
  return ISSUE_ORDER_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(IssueFields value) {
  return ISSUE_FIELD_TEXTS[static_cast<std::size_t>(value)];
}
std::optional<IssueState> issue_state_from(std::string_view text) {
  return member_of_text<IssueState>(ISSUE_STATE_TEXTS, text);
}
std::optional<IssueOrderBy> issue_order_by_from(std::string_view text) {
  return member_of_text<IssueOrderBy>(ISSUE_ORDER_TEXTS, text);
}
std::optional<IssueFields> issue_field_from(std::string_view text) {
  return member_of_text<IssueFields>(ISSUE_FIELD_TEXTS, text);
}

const std::vector<std::string>& CORE_FIELDS() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> out(ISSUE_FIELD_TEXTS.begin(), ISSUE_FIELD_TEXTS.end());
    std::swap(out[10], out[11]);  // assignees before assignee
    return out;
  }();
  return fields;
}

}  // namespace kivo::github

void kivo::record::Describe<kivo::github::IssueState>::describe(
    kivo::record::EnumBinder<kivo::github::IssueState>& b) {
  kivo::github::describe_texts(b, "IssueState", kivo::github::ISSUE_STATE_TEXTS);
}
void kivo::record::Describe<kivo::github::IssueOrderBy>::describe(
    kivo::record::EnumBinder<kivo::github::IssueOrderBy>& b) {
  kivo::github::describe_texts(b, "IssueOrderBy", kivo::github::ISSUE_ORDER_TEXTS);
}
void kivo::record::Describe<kivo::github::IssueFields>::describe(
    kivo::record::EnumBinder<kivo::github::IssueFields>& b) {
  kivo::github::describe_texts(b, "IssueFields", kivo::github::ISSUE_FIELD_TEXTS);
}
