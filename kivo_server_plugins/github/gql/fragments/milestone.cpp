/*
 * Converts a GraphQL milestone node into the plain form of a milestone record. Mapping translates
 * the response's camel-cased keys to the bound field names, copying simple values and handing the
 * four timestamps to a separate datetime helper. The binding step then states which of those
 * fields must be present. The two key lists have to agree, because a name that occurs in only one
 * of them would not reach its field.
 */
#include "kivo_server_plugins/github/gql/fragments/milestone.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLMilestone::describe(kivo::record::Binder<GQLMilestone>& b) {
  b.name("GQLMilestone").description("Milestone model.");
  b.field("id", &GQLMilestone::id).required().description("The ID of the milestone");
  b.field("number", &GQLMilestone::number).required().description("The number of the milestone");
  b.field("title", &GQLMilestone::title).required().description("The title of the milestone");
  b.field("description", &GQLMilestone::description)
      .description("The description of the milestone");
  // Required although the member has a false initializer: the initializer serves default
  // construction, while input has to state the value.
  b.field("closed", &GQLMilestone::closed)
      .required()
      .description("Whether the milestone is closed");
  b.field("state", &GQLMilestone::state).required().description("The state of the milestone");
  b.field("created_at", &GQLMilestone::created_at)
      .description("The date and time the milestone was created");
  b.field("updated_at", &GQLMilestone::updated_at)
      .description("The date and time the milestone was updated");
  b.field("closed_at", &GQLMilestone::closed_at)
      .description("The date and time the milestone was closed");
  b.field("due_on", &GQLMilestone::due_on).description("The date and time the milestone is due");
}

// Builds a new object in the storage `sp` and leaves `data` untouched. The ten reserved slots
// match the six copied values and the four dates.
json::object GQLMilestone::mapping(const json::object& data, json::storage_ptr sp) {
  Members m(data);
  json::object out(sp);
  out.reserve(10);
  out.emplace("id", copy_or_null(m["id"], sp));
  out.emplace("number", copy_or_null(m["number"], sp));
  out.emplace("title", copy_or_null(m["title"], sp));
  out.emplace("description", copy_or_null(m["description"], sp));
  out.emplace("closed", copy_or_null(m["closed"], sp));
  out.emplace("state", copy_or_null(m["state"], sp));
  put_datetime(out, "created_at", m["createdAt"]);
  put_datetime(out, "updated_at", m["updatedAt"]);
  put_datetime(out, "closed_at", m["closedAt"]);
  put_datetime(out, "due_on", m["dueOn"]);
  return out;
}

template std::optional<GQLMilestone> from_dict<GQLMilestone>(const json::value&);

}  // namespace kivo::github
