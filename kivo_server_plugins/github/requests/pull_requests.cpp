/*
 * Describes the pull-request bodies to the record layer: a search across repositories, a lookup of
 * one pull request, and a listing of one repository's pull requests. The lookup and the listing
 * take their repository fields from BasicRepositoryRequest, while the search has an optional
 * repository list instead. The search shares its closing fields and date check with the issue
 * search through a template in issue.h. The enum at the end gives the state texts.
 */
#include "kivo_server_plugins/github/requests/pull_requests.h"

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/requests/issue.h"
#include "platform/record/record.h"

namespace kivo::github::requests {

namespace json = boost::json;
namespace rec = kivo::record;

void SearchPullRequestsRequest::describe(rec::Binder<SearchPullRequestsRequest>& b) {
  using R = SearchPullRequestsRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SearchPullRequestsRequest")
      .description(R"(Search Pull Requests Request.)");
  // The text comes from the helper shared with the issue search; the argument is the noun put into
  // it, so it must read as a plural.
  b.field("repositories", &R::repositories)
      .default_value(nullptr)
      .description(repositories_description("pull requests"));
  // Null and not false is the default, so a caller who says nothing about merging can be told from
  // one who sends false. The same holds for draft.
  b.field("merged", &R::merged)
      .default_value(nullptr)
      .description(R"(Filter pull requests that have been merged.)");
  b.field("draft", &R::draft)
      .default_value(nullptr)
      .description(R"(Filter pull requests that are in draft state.)");
  b.field("author", &R::author)
      .default_value(nullptr)
      .description(R"(Filter pull requests created by a specific user.)");
  b.field("labels", &R::labels)
      .default_value(nullptr)
      .description(R"(Filter pull requests with specific labels.)");
  // The default is written as JSON text and not as an enumerator, so the compiler won't notice if
  // that spelling changes. The defaults of sort and direction have the same tie.
  b.field("state", &R::state).default_value("all").description(R"(Filter pull requests by state.)");
  b.field("sort", &R::sort)
      .default_value("created")
      .description(R"(Sorts the results of pull requests by the given field.)");
  b.field("direction", &R::direction)
      .default_value("asc")
      .description(R"(The direction in which to order the results by.)");
  b.field("fields", &R::fields)
      .default_value(nullptr)
      .description(R"(The fields to return for each pull request.)");
  // The 5 is stated in this text only; changing it here doesn't change how many pull requests a
  // summary holds.
  b.field("summarize", &R::summarize)
      .default_value(false)
      .description(
          R"(If True, the response will be summarized. This will limit the response to the first 5 pull requests.)");
  // Adds since, until, callback_urls and waiting, and hooks in the date check. The template takes
  // the addresses of those members, so removing or renaming one in the struct breaks the build
  // here. Called last, it puts them after the search's own fields.
  describe_dated_background_search(b);
}

void GetPullRequestRequest::describe(rec::Binder<GetPullRequestRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetPullRequestRequest")
      .description(R"(Request model for getting a single pull request.)");
  b.field("pull_number", &GetPullRequestRequest::pull_number)
      .required()
      .description(R"(The number of the pull request.)");
}

// Pages by cursor and from_last, so there is no page number. Unlike the search above, sort and
// direction default to null here, which leaves the choice of order to the code that runs the
// query.
void GQLListPullRequestsRequest::describe(rec::Binder<GQLListPullRequestsRequest>& b) {
  using R = GQLListPullRequestsRequest;
  b.inherit<BasicRepositoryRequest>()
      .name("GQLListPullRequestsRequest")
      .description(R"(Request model for listing pull requests.)");
  b.field("order_by", &R::order_by)
      .default_value(nullptr)
      .description(R"(Sorts the results of pull requests by the given field.)");
  b.field("direction", &R::direction)
      .default_value(nullptr)
      .description(R"(The direction in which to order the results by.)");
  // The bounds are inclusive, and an omitted key takes the default page size.
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  b.field("states", &R::states)
      .default_value(nullptr)
      .description(
          R"(The state of the pull requests to return. Can be one of OPEN, CLOSED, or MERGED.)");
  b.field("labels", &R::labels).default_value(nullptr).description(R"(The labels to filter by.)");
  b.field("head", &R::head)
      .default_value(nullptr)
      .description(R"(The head ref name to filter by.)");
  b.field("base", &R::base)
      .default_value(nullptr)
      .description(R"(The base ref name to filter by.)");
  b.field("cursor", &R::cursor)
      .default_value(nullptr)
      .description(R"(Returns the next page of items.)");
  b.field("from_last", &R::from_last)
      .default_value(nullptr)
      .description(R"(Used to paginate in reverse.)");
}

}  // namespace kivo::github::requests

// GitHub's GraphQL API counts a merged pull request as MERGED and not as CLOSED, so a filter for
// CLOSED alone leaves merged ones out. Name and JSON text are both upper case, as GraphQL spells
// them.
void kivo::record::Describe<kivo::github::GQLPullRequestState>::describe(
    kivo::record::EnumBinder<kivo::github::GQLPullRequestState>& b) {
  using kivo::github::GQLPullRequestState;
  b.name("GQLPullRequestState").description("Pull request state model.");
  b.value(GQLPullRequestState::OPEN, "OPEN", "OPEN")
      .value(GQLPullRequestState::CLOSED, "CLOSED", "CLOSED")
      .value(GQLPullRequestState::MERGED, "MERGED", "MERGED");
}
