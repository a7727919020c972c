// GitHub REST issues with their labels, milestones and pull-request references, and the two
// repository records that nothing builds.
#pragma once

#include <optional>
#include <vector>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/entities/user.h"

namespace kivo::github {

// A GitHub issue label.
struct Label : PlainRecord {
  static constexpr const char* NAME = "Label";
  static const std::vector<PlainField>& fields();
  static Label from_dict(const boost::json::value& data);
};

// A GitHub pull request reference.
struct PullRequest : PlainRecord {
  static constexpr const char* NAME = "PullRequest";
  static const std::vector<PlainField>& fields();
  static PullRequest from_dict(const boost::json::value& data);
};

// A GitHub milestone.
struct Milestone : PlainRecord {
  static constexpr const char* NAME = "Milestone";
  static const std::vector<PlainField>& fields();
  static std::optional<Milestone> from_dict(const boost::json::value& data);  // none for null
};

// License simple entity.
struct LicenseSimple : PlainRecord {
  static constexpr const char* NAME = "LicenseSimple";
  static const std::vector<PlainField>& fields();
};

// Repository entity.
struct Repository : PlainRecord {
  static constexpr const char* NAME = "Repository";
  static const std::vector<PlainField>& fields();
};

// Issue. `repository` holds GitHub's repository object as it came.
struct Issue : PlainRecord {
  static constexpr const char* NAME = "Issue";
  static const std::vector<PlainField>& fields();
  static std::optional<Issue> from_dict(const boost::json::value& data);  // none for null
};

}  // namespace kivo::github
