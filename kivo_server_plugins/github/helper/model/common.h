// Enumerations shared by the GitHub REST listings.
#pragma once

#include <string_view>

namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

// Direction for ordering results in REST API.
enum class Direction { ASC, DESC };
// Issue comment order field model.
enum class IssueCommentOrderField { CREATED_AT, UPDATED_AT };

std::string_view to_string(Direction value);               // "asc", "desc"
std::string_view to_string(IssueCommentOrderField value);  // "created_at", "updated_at"

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::Direction> {
  static void describe(kivo::record::EnumBinder<kivo::github::Direction>& b);
};
template <>
struct kivo::record::Describe<kivo::github::IssueCommentOrderField> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueCommentOrderField>& b);
};
