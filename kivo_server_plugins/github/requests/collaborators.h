// Body of POST "/list_collaborators".
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_server_plugins/github/helper/repositories.h"
#include "kivo_server_plugins/github/requests/repositories.h"

namespace kivo::github::requests {

struct GetCollaboratorsRequest : BasicRepositoryRequest {
  std::optional<GithubCollaboratorAffiliation> affiliation;  // default ALL; null stays null
  std::optional<GithubCollaboratorPermission> permission;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;  // unbounded: the listing raises a page below 1 to 1

  static void describe(kivo::record::Binder<GetCollaboratorsRequest>& b);
};

}  // namespace kivo::github::requests
