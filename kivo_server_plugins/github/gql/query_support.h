// Pieces shared by the issue and pull-request queries: page metadata of a connection and the
// walk over every page of a project-details document.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/http/cursor_meta.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github::gql_query {

// The connection `name` of data.repository; a member missing or of another kind is a
// GithubPayloadError, as every GitHub answer of a shape it is not read for.
const boost::json::object& repository_connection(const boost::json::object& data,
                                                 std::string_view name);

// totalCount and pageInfo of a connection, total_page from the page size asked for.
GithubApiCursorMeta cursor_meta(const boost::json::object& connection, long long per_page);

// The end cursor of `page_info` when its hasNextPage is true, nullopt when it is not. A next
// page without a cursor, or with one already in `followed`, is a GithubPayloadError naming
// `what`: the walk would loop or end short.
std::optional<std::string> next_cursor(const boost::json::object& page_info,
                                       std::set<std::string>& followed, std::string_view what);

// Runs `document` ({page_query} filled with first 100, then after the last end cursor) until
// GitHub reports no next page, handing each page's nodes to `on_nodes`; next_cursor's failures
// pass through.
void walk_pages(const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& document,
                const boost::json::object& variables, std::string_view connection,
                const std::function<void(const boost::json::array& nodes)>& on_nodes);

}  // namespace kivo::github::gql_query
