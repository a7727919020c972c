// Issues Request Input: the request records of the issue routes, and the record of GitHub's own
// issue and pull-request search.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/helper/model/common.h"
#include "kivo_server_plugins/github/requests/calendar_date.h"
#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"

namespace kivo::github::requests {

// The calendar-date rule of the multi-repository searches: each named member that is neither
// null nor "" must read whole as GITHUB_DATE_FORMAT (four-digit year, one- or two-digit month
// and day, a date that exists). A readable date is written back zero-padded ("2024-1-5" becomes
// "2024-01-05"), so the search reads what the caller meant. The first unreadable one throws
// kivo::record::ValueError "Invalid date format for <name>: <why>" with the reason nested.
void validate_calendar_dates(boost::json::object& record,
                             const std::vector<std::string_view>& fields);

// The fields the multi-repository issue and pull-request searches end with (the date window,
// callback URLs and waiting mode) and their date check.
template <class R>
void describe_dated_background_search(kivo::record::Binder<R>& b) {
  b.field("since", &R::since)
      .default_value(nullptr)
      .format("date")
      .description(R"(Only show results since this date. Format: YYYY-MM-DD)");
  b.field("until", &R::until)
      .default_value(nullptr)
      .format("date")
      .description(R"(Only show results until this date. Format: YYYY-MM-DD)");
  kivo::common::callback::callback_urls_field(
      b.field("callback_urls", &R::callback_urls)
          .default_value(nullptr)
          .description(
              R"(List of callback URLs to notify when the search is completed. If 'callback_urls' is provided, 'waiting' will be set to False.)"));
  b.field("waiting", &R::waiting)
      .default_value(nullptr)
      .description(
          R"(Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in background and return immediately (background mode).)");
  b.after([](boost::json::object& record) { validate_calendar_dates(record, {"since", "until"}); });
}

struct CreateIssueRequest : BasicRepositoryRequest {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
  std::optional<std::vector<std::string>> labels;

  static void describe(kivo::record::Binder<CreateIssueRequest>& b);
};

// owner and repo first, then the cursor paging fields.
struct GQLListIssuesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page;
  std::optional<std::string> cursor;
  std::optional<bool> from_last;
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<GQLIssueFilter> filter_by;

  static void describe(kivo::record::Binder<GQLListIssuesRequest>& b);
};

struct GetIssueRequest : BasicRepositoryRequest {
  std::int64_t issue_number = 0;

  static void describe(kivo::record::Binder<GetIssueRequest>& b);
};

struct GetIssueCommentsRequest : GetIssueRequest {
  std::optional<bool> force_new;
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
  std::optional<IssueCommentOrderField> order_by;
  std::optional<Direction> direction;

  static void describe(kivo::record::Binder<GetIssueCommentsRequest>& b);
};

struct AddIssueCommentRequest : GetIssueRequest {
  std::string body;  // no length bound of our own

  static void describe(kivo::record::Binder<AddIssueCommentRequest>& b);
};

struct SearchIssuesRequest : kivo::handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<IssueState> state;
  std::optional<std::string> creator;
  std::optional<std::vector<IssueFields>> fields;
  std::optional<bool> summarize;
  std::optional<IssueOrderBy> sort;
  std::optional<Direction> direction;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> assignee;
  std::optional<std::int64_t> milestone;
  std::optional<std::string> since;  // zero-padded YYYY-MM-DD once validated
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  static void describe(kivo::record::Binder<SearchIssuesRequest>& b);
};

// GitHub's search sort keys.
inline constexpr std::array<const char*, 11> SearchSortOptions = {
    "comments",        "reactions",       "reactions-+1",
    "reactions--1",    "reactions-smile", "reactions-thinking_face",
    "reactions-heart", "reactions-tada",  "interactions",
    "created",         "updated"};

struct GithubSearchIssuePrRequest : kivo::handler::BaseRequestModel {
  std::string query;
  std::optional<std::string> sort;  // required key, null allowed
  std::optional<std::string> order;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;

  static void describe(kivo::record::Binder<GithubSearchIssuePrRequest>& b);
};

// The repository list description of a multi-repository search of `items` ("issues",
// "pull requests"), naming the default organisation.
std::string repositories_description(std::string_view items);

}  // namespace kivo::github::requests
