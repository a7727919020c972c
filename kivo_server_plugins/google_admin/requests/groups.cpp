#include "kivo_server_plugins/google_admin/requests/groups.h"

namespace kivo::google_admin::requests {

void ListGroupsRequest::describe(kivo::record::Binder<ListGroupsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("ListGroupsRequest")
      .description("List groups request model.");
  b.field("email", &ListGroupsRequest::email).description("Email of the user to list groups for");
  b.field("cursor", &ListGroupsRequest::cursor).description("Cursor for pagination");
}

}  // namespace kivo::google_admin::requests
