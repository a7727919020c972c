/*
 * Declares the fields, defaults and limits of a request that lists a repository's collaborators.
 * It extends the basic repository request with two filters and numbered paging.
 */
#include "kivo_server_plugins/github/requests/collaborators.h"

#include "kivo_server_plugins/github/constant.h"
#include "platform/record/record.h"

namespace kivo::github::requests {

void GetCollaboratorsRequest::describe(kivo::record::Binder<GetCollaboratorsRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetCollaboratorsRequest")
      .description(R"(Request model for getting repository collaborators.

This model is based on the GitHub REST API for listing repository collaborators.)");
  // The default is the wire text "all". It applies when the field is left out; an explicit null
  // stays null.
  b.field("affiliation", &GetCollaboratorsRequest::affiliation)
      .default_value("all")
      .description(
          R"(Filter collaborators returned by their affiliation. 'outside' means all outside collaborators of an organization-owned repository. 'direct' means all collaborators with permissions to an organization-owned repository, regardless of organization membership status. 'all' means all collaborators the authenticated user can see.)");
  b.field("permission", &GetCollaboratorsRequest::permission)
      .default_value(nullptr)
      .description(
          R"(Filter collaborators by the permissions they have on the repository. If not specified, all collaborators will be returned.)");
  // A page size outside the minimum and maximum is refused, not clamped.
  b.field("per_page", &GetCollaboratorsRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  // Unlike per_page, this field has no bounds here, so zero or a negative page passes validation
  // and reaches the listing.
  b.field("page", &GetCollaboratorsRequest::page)
      .default_value(DEFAULT_PAGE)
      .description(R"(The page number of the results to fetch.)");
}

}  // namespace kivo::github::requests
