// Body of POST "/list_releases".
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_server_plugins/github/requests/repositories.h"

namespace kivo::github::requests {

// Adds paging to the owner and repo of BasicRepositoryRequest; describe supplies the defaults and
// limits of the two optional members.
struct GetReleasesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;

  static void describe(kivo::record::Binder<GetReleasesRequest>& b);
};

}  // namespace kivo::github::requests
