#include "kivo_server_plugins/github_copilot_analytics/requests/add_user.h"

namespace kivo::github_copilot_analytics {

void AddUserRequest::describe(kivo::record::Binder<AddUserRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("AddUserRequest")
      .description("Request model for adding users to Copilot subscription.");
  b.field("selected_usernames", &AddUserRequest::selected_usernames)
      .required()
      .description("Array of GitHub usernames to add to Copilot subscription");
}

}  // namespace kivo::github_copilot_analytics
