#pragma once
// Body of the user lookup: exactly one of id, ids, username, usernames.
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::twitter {

struct GetUsersRequest : kivo::handler::BaseRequestModel {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> username;
  std::optional<std::vector<std::string>> usernames;
  std::optional<std::vector<std::string>> user_fields;
  std::optional<std::vector<std::string>> expansions;
  std::optional<std::vector<std::string>> tweet_fields;

  static void describe(kivo::record::Binder<GetUsersRequest>& b);
};

}  // namespace kivo::twitter
