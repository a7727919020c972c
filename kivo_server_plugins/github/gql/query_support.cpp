/*
 * Walks GitHub's GraphQL answers page by page and turns a connection's paging data into metadata.
 * One loop sends the document, finds the connection under the repository, hands over its nodes,
 * then asks for the cursor that decides whether another request follows. The set of cursors
 * already followed lives for the whole walk, so a repeated cursor ends it with an error.
 */
#include "kivo_server_plugins/github/gql/query_support.h"

#include <optional>
#include <set>
#include <stdexcept>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"

namespace kivo::github::gql_query {

namespace json = boost::json;

const json::object& repository_connection(const json::object& data, std::string_view name) {
  return answer::object_member(answer::object_member(data, "repository"), name);
}

GithubApiCursorMeta cursor_meta(const json::object& connection, long long per_page) {
  return answer::read("the page information", [&] {
    const std::int64_t total = connection.at("totalCount").to_number<std::int64_t>();
    const json::object& info = answer::object_member(connection, "pageInfo");
    const auto cursor = [&](std::string_view key) -> std::optional<std::string> {
      // An absent key or a value that is neither null nor text throws here, and the surrounding
      // read turns that into a refusal; only null becomes nullopt.
      const json::value& v = info.at(key);
      if (v.is_null()) return std::nullopt;
      return std::string(v.as_string());
    };
    GithubApiCursorMeta meta;
    meta.total = total;
    // Rounds up, so 101 items at 50 a page give (101 + 49) / 50 = 3 pages; per_page must not be 0
    // once there are items.
    meta.total_page = total == 0 ? 0 : (total + per_page - 1) / per_page;
    meta.has_next = info.at("hasNextPage").as_bool();
    meta.has_prev = info.at("hasPreviousPage").as_bool();
    meta.backwards_cursor = cursor("startCursor");
    meta.forwards_cursor = cursor("endCursor");
    return meta;
  });
}

std::optional<std::string> next_cursor(const json::object& page_info,
                                       std::set<std::string>& followed, std::string_view what) {
  const json::value* has_next = page_info.if_contains("hasNextPage");
  // A missing or non-boolean hasNextPage counts as the last page, not as an error.
  if (!has_next || !has_next->is_bool() || !has_next->get_bool()) return std::nullopt;
  const json::value* end = page_info.if_contains("endCursor");
  // The insert comes last, so only a non-empty text is recorded; its second is false when the
  // cursor was followed before.
  if (!end || !end->is_string() || end->get_string().empty() ||
      !followed.insert(std::string(end->get_string())).second)
    throw GithubPayloadError("GitHub reported a next page of " + std::string(what) +
                             " without a new cursor");
  return std::string(end->get_string());
}

void walk_pages(const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& document,
                const json::object& variables, std::string_view connection,
                const std::function<void(const json::array& nodes)>& on_nodes) {
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  do {
    const json::object data = query_github_gql(
        auth_scheme, with_page_query(document, construct_page_query(false, 100, cursor)),
        variables);
    // page refers into data, so data has to live until both the nodes and the cursor have been
    // read.
    const json::object& page = repository_connection(data, connection);
    // The nodes are delivered before the cursor is checked, so a caller has already received this
    // page when next_cursor throws.
    on_nodes(answer::array_member(page, "nodes"));
    cursor = next_cursor(answer::object_member(page, "pageInfo"), followed, connection);
  } while (cursor);
}

}  // namespace kivo::github::gql_query
