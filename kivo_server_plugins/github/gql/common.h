// GraphQL error mapping, ordering, paging and date-time arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

// Direction for ordering results.
enum class GQLDirection { ASC, DESC };
// Issue order by model.
enum class GQLIssueOrderBy { CREATED_AT, UPDATED_AT, COMMENTS };

std::string_view to_string(GQLDirection value);
std::string_view to_string(GQLIssueOrderBy value);
// The member of that value text; std::invalid_argument for any other text.
GQLDirection gql_direction_from(std::string_view text);
GQLIssueOrderBy gql_issue_order_by_from(std::string_view text);

// Throws GraphQLError "Errors occurred while executing the query." with
// {"details": [{"message", "extensions"}...]} when the result's "errors" is a non-empty list.
void handle_graphql_error(const boost::json::object& response);

// A GraphQL string value: quotes around, '"' and '\' escaped, control characters as \uXXXX.
std::string graphql_string(std::string_view text);

// ", first: N[, after: \"cursor\"]" or ", last: N[, before: \"cursor\"]"; no bound on N.
std::string construct_page_query(bool from_last, long long per_page,
                                 const std::optional<std::string>& cursor);

// The UTC text "%Y-%m-%dT%H:%M:%SZ" of an ISO date or date-time (no zone: UTC); fractions cut.
// std::invalid_argument "Unsupported datetime format: ..." for other texts.
std::string to_datetime_string(std::string_view date_time);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::GQLDirection> {
  static void describe(kivo::record::EnumBinder<kivo::github::GQLDirection>& b);
};
template <>
struct kivo::record::Describe<kivo::github::GQLIssueOrderBy> {
  static void describe(kivo::record::EnumBinder<kivo::github::GQLIssueOrderBy>& b);
};
