// The milestone fragment and its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "platform/datetime/iso8601.h"

namespace kivo::record {
// Declared here so that `describe` can name the binder by reference without this header pulling in
// its definition.
template <class T>
class Binder;
}

namespace kivo::github {

// The names selected here are the keys that `mapping` looks up, for example `dueOn` for the field
// `due_on`; a selection dropped here leaves its lookup with nothing to find.
inline constexpr std::string_view MILESTONE_FRAGMENT = R"(
    fragment MilestoneFragment on Milestone {
        id
        number
        title
        description
        closed
        state
        createdAt
        updatedAt
        closedAt
        dueOn
    }
)";

// Milestone model.
struct GQLMilestone : GQLBaseModel {
  std::string id;
  // The initializer matters for default construction, where a plain integer would otherwise hold
  // an indeterminate value.
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> description;
  bool closed = false;
  std::string state;
  std::optional<kivo::datetime::DateTime> created_at;
  std::optional<kivo::datetime::DateTime> updated_at;
  std::optional<kivo::datetime::DateTime> closed_at;
  std::optional<kivo::datetime::DateTime> due_on;

  static void describe(kivo::record::Binder<GQLMilestone>& b);
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLMilestone&, const GQLMilestone&) = default;
};

}  // namespace kivo::github
