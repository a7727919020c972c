/*
 * Builds the parameters of one search request and returns its answer as received; fetching further
 * pages is left to the caller.
 */
#include "kivo_server_plugins/github/helper/search.h"

#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"

namespace kivo::github {

std::string_view to_string(SearchType value) {
  // Every value other than IS_ISSUE gives "is:pr", so a new enumerator needs its own branch.
  return value == SearchType::IS_ISSUE ? "is:issue" : "is:pr";
}

GithubAPIResponse github_search(const std::string& query, SearchType search_type,
                                const kivo::auth::AuthenticationScheme& auth_scheme,
                                const SearchOptions& options) {
  boost::json::object params;
  // The parentheses keep the qualifier on the whole query: "a OR b" becomes "(a OR b) AND is:pr",
  // where otherwise it could bind to b alone.
  params["q"] = "(" + query + ") AND " + std::string(to_string(search_type));
  if (options.sort) params["sort"] = *options.sort;
  if (options.order) params["order"] = *options.order;
  params["page"] = get_sanitized_page(options.page);
  params["per_page"] = get_sanitized_per_page(options.per_page);
  params["advanced_search"] = "true";
  return send_request_to_github(auth_scheme, "/search/issues", params, {}, "GET");
}

}  // namespace kivo::github
