// The pull-request commit search, per repository: the commit fields a caller picks, the search
// query, the author match and the commit record builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

enum class CommitFields {
  SHA,
  MESSAGE,
  AUTHOR_NAME,
  AUTHOR_EMAIL,
  AUTHOR_DATE,
  HTML_URL,
  REPOSITORY,
  PR_NUMBER,
  PR_STATE
};
std::string_view to_string(CommitFields value);
// The member of a value text; none for any other text.
std::optional<CommitFields> commit_field_from(std::string_view text);

// Every member in declaration order, as texts.
const std::vector<std::string>& FIELDS();

// The record members the field names ask for whose values are not null, in list order (a name
// met twice keeps its first place). Names without an extractor are skipped; a payload that
// breaks an extractor gives the warning "Could not extract field <name>: <error>".
boost::json::object _extract_commit_data(
    const boost::json::value& commit_raw, const std::string& repository,
    const std::optional<std::vector<std::string>>& fields = {});

// "repo:<repository> is:pr[ author:<author>][ created:...]", dates as YYYY-MM-DD.
std::string _build_pr_search_query(const std::string& repository,
                                   const std::optional<std::string>& author,
                                   const std::optional<kivo::datetime::DateTime>& since_date,
                                   const std::optional<kivo::datetime::DateTime>& until_date);

// True when the linked account's login, the raw author's login or the git author's name equals
// `author` exactly, tested in that order.
bool _is_author_match(const std::optional<std::string>& linked_login,
                      const boost::json::value& commit_raw, const std::string& author);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::CommitFields> {
  static void describe(kivo::record::EnumBinder<kivo::github::CommitFields>& b);
};
