/*
 * Defines the request bodies for creating, reading, listing, commenting on and searching issues,
 * together with two helpers for searches over several repositories. Models about a single
 * repository inherit its fields, and those about a single issue inherit the issue number through
 * GetIssueRequest; the two searches start from the plain request model. Dates are handled in two
 * ways: comment filters are checked as ISO 8601 and keep their text, while validate_calendar_dates
 * rewrites calendar dates into padded form.
 */
#include "kivo_server_plugins/github/requests/issue.h"

#include <exception>
#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/requests/calendar_date.h"
#include "kivo_server_plugins/github/requests/common.h"
#include "platform/record/record.h"

namespace kivo::github::requests {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

// Takes the number from the constant that also sets the limit, so descriptions and validation
// cannot drift apart.
std::string max_per_page() { return std::to_string(MAXIMUM_ITEM_PER_PAGE); }

}  // namespace

// Both checks and normalises: a valid date such as "2024-3-5" is replaced in the record by
// "2024-03-05", so later readers see one form. Fields are handled in the given order and the first
// bad one throws, by which time earlier ones may already be rewritten.
void validate_calendar_dates(json::object& record, const std::vector<std::string_view>& fields) {
  for (const std::string_view name : fields) {
    json::value* value = record.if_contains(name);
    // Absent, null, empty and non-text members are left as they are. This is more lenient than
    // validate_fields_datetime_iso_8601, which throws on a missing or non-text member.
    if (!value || value->is_null() || !value->is_string() || value->get_string().empty()) continue;
    try {
      *value = json::string(parse_calendar_date(value->get_string()));
    } catch (const std::invalid_argument& error) {
      // Adds the field name while keeping the parser's reason: "2023-02-30" in a field "since"
      // gives "Invalid date format for since: day is out of range for month". The original
      // exception stays nested.
      std::throw_with_nested(
          rec::ValueError("Invalid date format for " + std::string(name) + ": " + error.what()));
    }
  }
}

// The argument is the plural noun placed in the sentence: "issues" gives "List of repositories to
// search issues in." The default owner is inserted by value, so the text shows the real
// organization name.
std::string repositories_description(std::string_view items) {
  const std::string owner = DEFAULT_OWNER;
  return "List of repositories to search " + std::string(items) +
         " in. Supported formats: 'OWNER/REPO' or 'REPO'. A 'REPO' entry is searched in the '" +
         owner + "' organization. If not provided, all repositories of the '" + owner +
         "' organization will be searched.";
}

// Only the title is required beyond the repository fields. The other members default to null,
// which keeps "not given" apart from an empty body or an empty list.
void CreateIssueRequest::describe(rec::Binder<CreateIssueRequest>& b) {
  using R = CreateIssueRequest;
  b.inherit<BasicRepositoryRequest>()
      .name("CreateIssueRequest")
      .description(R"(Request model for creating an issue.)");
  b.field("title", &R::title).required().description(R"(The title of the issue.)");
  b.field("body", &R::body).default_value(nullptr).description(R"(The contents of the issue.)");
  b.field("assignees", &R::assignees)
      .default_value(nullptr)
      .description(
          R"(Logins for users to assign to this issue. Note: Only users with push access can set assignees.)");
  b.field("milestone", &R::milestone)
      .default_value(nullptr)
      .description(
          R"(The number of the milestone to associate this issue with. Note: Only users with push access can set the milestone.)");
  b.field("labels", &R::labels)
      .default_value(nullptr)
      .description(
          R"(Labels to associate with this issue. Note: Only users with push access can set labels.)");
}

// The paging fields are bound again here because the model already inherits its repository fields
// from BasicRepositoryRequest. A change to the defaults or limits in GithubCursorListRequest does
// not carry over and has to be repeated.
void GQLListIssuesRequest::describe(rec::Binder<GQLListIssuesRequest>& b) {
  using R = GQLListIssuesRequest;
  b.inherit<BasicRepositoryRequest>()
      .name("GQLListIssuesRequest")
      .description(R"(Request model for listing issues.)");
  // The paging fields of GithubCursorListRequest, after owner and repo.
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  // Null starts without a cursor, at the first page of the chosen direction.
  b.field("cursor", &R::cursor)
      .default_value(nullptr)
      .description(R"(Returns the next page of items.)");
  b.field("from_last", &R::from_last)
      .default_value(false)
      .description(R"(Used to paginate in reverse.)");
  // Sort field and direction both default to null, so this model imposes no order of its own.
  b.field("order_by", &R::order_by)
      .default_value(nullptr)
      .description(R"(Sorts the results by the given field.)");
  b.field("direction", &R::direction)
      .default_value(nullptr)
      .description(R"(The direction in which to order the results by.)");
  b.field("filter_by", &R::filter_by)
      .default_value(nullptr)
      .description(R"(Filters the results of issues.)");
}

void GetIssueRequest::describe(rec::Binder<GetIssueRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetIssueRequest")
      .description(R"(Request model for getting an issue.)");
  // Required here, and thereby also in the comment requests that inherit this model.
  b.field("issue_number", &GetIssueRequest::issue_number)
      .required()
      .description(R"(The number that identifies the issue.)");
}

// Inherits the repository and issue number from GetIssueRequest and adds time filters, page-number
// paging and an order. The paging is described as custom: it uses per_page and page, not the
// cursor of the issue listing above.
void GetIssueCommentsRequest::describe(rec::Binder<GetIssueCommentsRequest>& b) {
  using R = GetIssueCommentsRequest;
  b.inherit<GetIssueRequest>()
      .name("GetIssueCommentsRequest")
      .description(R"(Request model for getting an issue.)");
  // False allows cached comments to be used; true asks for a fresh read that also updates the
  // cache.
  b.field("force_new", &R::force_new)
      .default_value(false)
      .description(
          R"(If true, forces a new request to the GitHub API and update the cached data.)");
  // The four time limits are independent and null by default, so a caller may set one end of a
  // range and leave the other open.
  b.field("created_at_from", &R::created_at_from)
      .format("date-time")
      .default_value(nullptr)
      .description(
          R"(Filter comments created at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ).)");
  b.field("created_at_to", &R::created_at_to)
      .format("date-time")
      .default_value(nullptr)
      .description(
          R"(Filter comments created at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ).)");
  b.field("updated_at_from", &R::updated_at_from)
      .format("date-time")
      .default_value(nullptr)
      .description(
          R"(Filter comments updated at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ).)");
  b.field("updated_at_to", &R::updated_at_to)
      .format("date-time")
      .default_value(nullptr)
      .description(
          R"(Filter comments updated at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ).)");
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(R"(The number of results per page for the custom pagination (max )" +
                   max_per_page() + R"().)");
  b.field("page", &R::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description(R"(The page number for the custom pagination.)");
  // Together with the "desc" default of direction, this puts the newest comments first when the
  // caller states no order.
  b.field("order_by", &R::order_by)
      .default_value("created_at")
      .description(
          R"(Ordering options for issue comments returned from the connection. Default order by created_at)");
  b.field("direction", &R::direction)
      .default_value("desc")
      .description(R"(The direction to order the results by. Default direction is descending)");
  // Runs on the whole record and needs all four names to be bound above, because the check throws
  // on a missing member. A new time filter has to be added to this list too, or its text goes
  // unchecked by this hook.
  b.after([](json::object& record) {
    validate_fields_datetime_iso_8601(
        record, {"created_at_from", "created_at_to", "updated_at_from", "updated_at_to"});
  });
}

// Extends the single-issue request, so the repository, the issue number and the comment text are
// all validated before a handler sees the body.
void AddIssueCommentRequest::describe(rec::Binder<AddIssueCommentRequest>& b) {
  b.inherit<GetIssueRequest>()
      .name("AddIssueCommentRequest")
      .description(R"(Request model for adding an issue comment.)");
  b.field("body", &AddIssueCommentRequest::body)
      .required()
      .description(R"(The body of the comment. Max string length 262144 characters.)");
}

// Each field bound here has a default. With none of them sent, the request covers issues in any
// state across the default organization's repositories, most recently updated first.
void SearchIssuesRequest::describe(rec::Binder<SearchIssuesRequest>& b) {
  using R = SearchIssuesRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SearchIssuesRequest")
      .description(R"(Request model for searching issues.)");
  b.field("repositories", &R::repositories)
      .default_value(nullptr)
      .description(repositories_description("issues"));
  b.field("state", &R::state)
      .default_value("all")
      .description(R"(The state of the issues to return.)");
  b.field("creator", &R::creator)
      .default_value(nullptr)
      .description(R"(The user that created the issue.)");
  b.field("fields", &R::fields)
      .default_value(nullptr)
      .description(R"(List of fields to include in the response.)");
  b.field("summarize", &R::summarize)
      .default_value(false)
      .description(
          R"(If True, the response will be summarized. This will limit the response to the first 5 issue.)");
  b.field("sort", &R::sort).default_value("updated").description(R"(What to sort results by.)");
  b.field("direction", &R::direction)
      .default_value("desc")
      .description(R"(The direction to sort the results by.)");
  // Labels narrow the result: an issue must carry all the labels listed, so each added label can
  // only shrink the match.
  b.field("labels", &R::labels)
      .default_value(nullptr)
      .description(R"(A list of label names to filter by. Issues must match all provided labels.)");
  b.field("assignee", &R::assignee)
      .default_value(nullptr)
      .description(R"(Filter issues by the assigned user.)");
  b.field("milestone", &R::milestone)
      .default_value(nullptr)
      .description(R"(Filter issues by the milestone number.)");
  // Called after the fields above, so anything it binds comes after them in the model.
  describe_dated_background_search(b);
}

// Unlike SearchIssuesRequest, which builds its search from separate filters, this model takes one
// query in GitHub's own search syntax.
void GithubSearchIssuePrRequest::describe(rec::Binder<GithubSearchIssuePrRequest>& b) {
  using R = GithubSearchIssuePrRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubSearchIssuePrRequest")
      .description(R"(Request model for github search issues and pull request.)");
  b.field("query", &R::query)
      .required()
      .description(
          R"(The Github advance search, support keyword AND and OR on the query. For full detail about the query, see https://docs.github.com/en/search-github/searching-on-github/searching-issues-and-pull-requests)");
  // The accepted sort keys are taken from SearchSortOptions, so a key added there is accepted here
  // without further change. The description below is fixed text and must be edited separately.
  json::array sort_keys;
  for (const char* key : SearchSortOptions) sort_keys.emplace_back(key);
  // The key must be sent, but its value may be null, since the literal type is wrapped in
  // optional. Any text outside the list is refused. The array is moved into the type, so sort_keys
  // must not be used afterwards.
  b.field("sort", &R::sort)
      .type(rec::type::optional(rec::type::literals(std::move(sort_keys))))
      .required()
      .description(
          R"(Sorts the results of your query by the number of comments, reactions, reactions-+1, reactions--1, reactions-smile, reactions-thinking_face, reactions-heart, reactions-tada, or interactions. You can also sort results by how recently the items were created or updated, Default: best match)");
  // Left out, the order is "desc"; an explicit null is accepted too, and any text other than "asc"
  // or "desc" is refused.
  b.field("order", &R::order)
      .type(rec::type::optional(rec::type::literals(json::array{"asc", "desc"})))
      .default_value("desc")
      .description(
          R"(Sorts the results of your query in ascending or descending order. Default: desc)");
  b.field("page", &R::page).default_value(DEFAULT_PAGE).ge(1).description(R"(Page number)");
  // Uses the same page-size limits as the listings, with the maximum repeated in the description
  // through max_per_page().
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(R"(Number of results per page (max )" + max_per_page() + R"().)");
}

}  // namespace kivo::github::requests
