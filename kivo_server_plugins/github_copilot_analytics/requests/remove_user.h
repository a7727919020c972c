// Body of POST "/remove_user".
#pragma once

#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::github_copilot_analytics {

struct RemoveUserRequest : kivo::handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  static void describe(kivo::record::Binder<RemoveUserRequest>& b);
};

}  // namespace kivo::github_copilot_analytics
