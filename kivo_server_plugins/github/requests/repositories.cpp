/*
 * Ties the members of the repository and contributor requests to their JSON names, defaults,
 * limits and descriptions. BasicRepositoryRequest::describe binds owner and repo once, and records
 * that inherit it add just their own fields. The contributor search stands apart: it inherits the
 * plain base model, because it can span several repositories.
 */
#include "kivo_server_plugins/github/requests/repositories.h"

#include "kivo_server_plugins/github/constant.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::github::requests {

// Built from the constant, so the text shown to clients follows MAXIMUM_ITEM_PER_PAGE when that
// limit changes.
std::string per_page_description() {
  return "The number of results per page (max " + std::to_string(MAXIMUM_ITEM_PER_PAGE) + ").";
}

void BasicRepositoryRequest::describe(kivo::record::Binder<BasicRepositoryRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("BasicRepositoryRequest")
      .description("Request naming one GitHub repository.");
  // Both names pass through path_segment_field, which returns the field so that the description
  // can still be chained onto it.
  kivo_core::path_segment_field(b.field("owner", &BasicRepositoryRequest::owner).required())
      .description("Owner of the repository");
  kivo_core::path_segment_field(b.field("repo", &BasicRepositoryRequest::repo).required())
      .description("Name of the repository");
}

void GetContributorsRequest::describe(kivo::record::Binder<GetContributorsRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetContributorsRequest")
      .description("Request model for getting repository contributors.");
  // A null default leaves the optional empty, so an omitted flag stays distinct from an explicit
  // false.
  b.field("anon", &GetContributorsRequest::anon)
      .default_value(nullptr)
      .description("If true, include anonymous contributors in results");
  b.field("per_page", &GetContributorsRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  b.field("page", &GetContributorsRequest::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description("The page number");
}

void SearchContributorsRequest::describe(kivo::record::Binder<SearchContributorsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SearchContributorsRequest")
      .description("Request model for searching repository contributors.");
  // Looked up as a login (one path segment) first.
  kivo_core::path_segment_documented(b.field("name", &SearchContributorsRequest::name).required())
      .description("Name or username or email of the contributor to search for");
  b.field("repositories", &SearchContributorsRequest::repositories)
      .default_value(nullptr)
      .description(
          "List of repository names to search in. If not provided, all repositories will be "
          "searched.");
  // Both ends of the date range are mandatory here, unlike in StatisticsRequest, where they
  // default to null.
  b.field("since", &SearchContributorsRequest::since)
      .required()
      .description("Start date filter for contributions search in ISO format (YYYY-MM-DD)");
  b.field("until", &SearchContributorsRequest::until)
      .required()
      .description("End date filter for contributions search in ISO format (YYYY-MM-DD)");
}

}  // namespace kivo::github::requests
