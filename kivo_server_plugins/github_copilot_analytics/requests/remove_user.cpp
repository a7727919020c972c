#include "kivo_server_plugins/github_copilot_analytics/requests/remove_user.h"

namespace kivo::github_copilot_analytics {

void RemoveUserRequest::describe(kivo::record::Binder<RemoveUserRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("RemoveUserRequest")
      .description("Request model for removing users from Copilot subscription.");
  b.field("selected_usernames", &RemoveUserRequest::selected_usernames)
      .required()
      .description("Array of GitHub usernames to remove from Copilot subscription");
}

}  // namespace kivo::github_copilot_analytics
