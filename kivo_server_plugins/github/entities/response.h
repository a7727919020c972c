// The result of one GitHub REST call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace kivo::github {

// Relation name of a `Link` header entry ("first", "prev", "next", "last") -> page number,
// or cursor text for cursor lists.
using PageValue = std::variant<std::int64_t, std::string>;
using PageMap = std::map<std::string, PageValue>;

struct GithubAPIResponse {
  boost::json::value data;
  std::optional<int> status_code;
  PageMap pages;  // empty when GitHub sent no `Link` header

  friend bool operator==(const GithubAPIResponse&, const GithubAPIResponse&) = default;
};

}  // namespace kivo::github
