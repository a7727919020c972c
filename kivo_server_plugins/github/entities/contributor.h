// GitHub's repository contributor statistics: a contributor and its weeks.
#pragma once

#include <vector>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/entities/user.h"

namespace kivo::github {

// A week of contributor activity: w (week start, Unix seconds), a, d, c.
struct ContributorWeek : PlainRecord {
  static constexpr const char* NAME = "ContributorWeek";
  static const std::vector<PlainField>& fields();
  // Exactly the four members; a missing or further one is a GithubPayloadError.
  static ContributorWeek from_dict(const boost::json::value& data);
};

// A GitHub repository contributor with activity statistics.
struct Contributor : PlainRecord {
  static constexpr const char* NAME = "Contributor";
  static const std::vector<PlainField>& fields();
  static Contributor from_dict(const boost::json::value& data);
};

}  // namespace kivo::github
