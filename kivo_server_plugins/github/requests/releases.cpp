/*
 * Binds the paging fields of the release listing on top of the inherited repository fields, so a
 * body with just owner and repo falls back to DEFAULT_ITEM_PER_PAGE and DEFAULT_PAGE. Both
 * page-size limits are inclusive.
 */
#include "kivo_server_plugins/github/requests/releases.h"

#include "kivo_server_plugins/github/constant.h"

namespace kivo::github::requests {

void GetReleasesRequest::describe(kivo::record::Binder<GetReleasesRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetReleasesRequest")
      .description("Request model for getting repository releases.");
  b.field("per_page", &GetReleasesRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  b.field("page", &GetReleasesRequest::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description("The page number");
}

}  // namespace kivo::github::requests
