// The project items and projects of one issue or pull request.
#pragma once

#include <optional>
#include <vector>

#include "kivo_server_plugins/github/gql/project.h"

namespace kivo::github {

// Container for project-related data that can be used by GitHub entities.
struct GQLProjectDetails {
  std::vector<GQLProjectItemBasic> project_items;
  std::vector<GQLProjectBasic> projects;

  static void describe(kivo::record::Binder<GQLProjectDetails>& b);
  // Null or empty data: nothing; otherwise a record of the non-empty entries of
  // projectItems.nodes and projectsV2.nodes (both lists may be empty).
  static std::optional<GQLProjectDetails> from_dict(const boost::json::value& data);
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  // What the issue and pull-request records keep: nothing when both lists are empty.
  static std::optional<boost::json::object> record_mapping(const boost::json::object& data,
                                                           const boost::json::storage_ptr& sp = {});
  // {"number", "project_details"} of one issue or pull request (the latter null when empty).
  static boost::json::object numbered_mapping(const boost::json::object& data,
                                              const boost::json::storage_ptr& sp = {});
  friend bool operator==(const GQLProjectDetails&, const GQLProjectDetails&) = default;
};

}  // namespace kivo::github
