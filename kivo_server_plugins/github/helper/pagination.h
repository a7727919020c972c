// Page metadata of page-numbered GitHub REST listings.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/response.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// {"page", "limit", "total", "total_page", "has_next", "has_prev"}. When the page read is not
// the last one, the last page is fetched once (a copy of `params` with "per_page" and "page")
// to count its items. std::invalid_argument "params must be a dictionary" when `params` is
// not an object.
boost::json::object create_github_pagination_meta(
    const PageMap& link_header_pages, long long per_page, long long current_page,
    long long current_page_total_data, std::string_view path, const boost::json::value& params,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const std::optional<boost::json::object>& body = std::nullopt, std::string_view method = "GET");

}  // namespace kivo::github
