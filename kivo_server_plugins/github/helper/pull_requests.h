// Pull-request reads of one repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/response.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

struct GetPullRequestsOptions {
  std::optional<std::string> state{}, head{}, base{}, sort{}, direction{};
  std::optional<long long> per_page{}, page{};
};

// One page of GitHub's pull-request objects (full media form) and its page metadata.
std::pair<boost::json::array, boost::json::object> get_pull_requests(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const GetPullRequestsOptions& options = {});

// GET repos/{owner}/{repo}/pulls/{n}: GitHub's answer unchanged.
GithubAPIResponse get_pull_request(const std::string& owner, const std::string& repo,
                                   std::int64_t pull_number,
                                   const kivo::auth::AuthenticationScheme& auth_scheme);

}  // namespace kivo::github
