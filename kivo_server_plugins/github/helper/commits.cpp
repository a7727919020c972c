#include "kivo_server_plugins/github/helper/commits.h"

#include <stdexcept>

namespace kivo::github {

std::pair<boost::json::object, std::vector<std::string>> search_repository_commits(
    const kivo::auth::AuthenticationScheme&, const SearchRepositoryCommitsOptions&) {
  throw std::logic_error("not built");
}

}  // namespace kivo::github
