// Body of POST "/add_user".
#pragma once

#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::github_copilot_analytics {

struct AddUserRequest : kivo::handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  static void describe(kivo::record::Binder<AddUserRequest>& b);
};

}  // namespace kivo::github_copilot_analytics
