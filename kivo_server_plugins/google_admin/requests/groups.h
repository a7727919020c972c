#pragma once
// Body of POST "/list_groups".
#include <optional>
#include <string>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_admin::requests {

struct ListGroupsRequest : kivo::handler::BaseRequestModel {
  std::string email;  // sent to Google as it stands
  std::optional<std::string> cursor;

  static void describe(kivo::record::Binder<ListGroupsRequest>& b);
};

}  // namespace kivo::google_admin::requests
