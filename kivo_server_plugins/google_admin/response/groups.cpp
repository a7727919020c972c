#include "kivo_server_plugins/google_admin/response/groups.h"

#include <boost/json/array.hpp>

namespace kivo::google_admin::response {

void Group::describe(kivo::record::Binder<Group>& b) {
  const auto empty_list = [] { return boost::json::value(boost::json::array()); };
  b.name("Group").description("Google Admin SDK Group Response.");
  b.field("id", &Group::id).required().description("The ID of the group.");
  b.field("email", &Group::email).required().description("The email of the group.");
  b.field("name", &Group::name).required().description("The name of the group.");
  b.field("description", &Group::description)
      .required()
      .description("The description of the group.");
  b.field("admin_created", &Group::admin_created)
      .required()
      .description(
          "Whether the group was created by an admin. If false, the group was created by a user.");
  b.field("direct_members_count", &Group::direct_members_count)
      .required()
      .description(
          "The number of direct members in the group. If a group is a member (child) of this group "
          "(the parent), "
          "members of the child group are not counted in the this property.");
  b.field("kind", &Group::kind).required().description("The type of the API resource.");
  b.field("etag", &Group::etag).required().description("ETag of the resource.");
  b.field("aliases", &Group::aliases)
      .default_factory(empty_list)
      .description("The list of a group's alias email addresses.");
  b.field("non_editable_aliases", &Group::non_editable_aliases)
      .default_factory(empty_list)
      .description("List of non-editable aliases for the group.");
}

}  // namespace kivo::google_admin::response
