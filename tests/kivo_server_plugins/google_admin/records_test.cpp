/*
 * Checks how the group-listing request and the group resource are read from JSON and described as
 * a schema. Each record is exercised through two entry points: rec::validate, which gives back a
 * typed value or throws ValidationError, and rec::json_schema, whose descriptions and required
 * list are compared with expected text. The Group validation test starts from one complete
 * resource and removes or renames keys, so a failure points at the key that was changed. The
 * required list in each schema has to agree with what validation refuses to do without.
 */
#include "kivo_server_plugins/google_admin/requests/groups.h"
#include "kivo_server_plugins/google_admin/response/groups.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::google_admin {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using requests::ListGroupsRequest;
using response::Group;

TEST(ListGroupsRequest, EmailIsRequiredAsAnyTextAndCursorDefaultsToNull) {
  EXPECT_THROW(rec::validate<ListGroupsRequest>(json::parse(R"({"cursor": "c"})")),
               rec::ValidationError);
  // An explicit null counts as a failure just like an absent key, so a required field cannot be
  // satisfied by the key's presence alone.
  EXPECT_THROW(rec::validate<ListGroupsRequest>(json::parse(R"({"email": null})")),
               rec::ValidationError);

  // The email is accepted as any string: no address format is enforced, and the text comes back
  // unchanged. Adding a format check to the record would break this.
  const auto plain =
      rec::validate<ListGroupsRequest>(json::parse(R"({"email": "not an address"})"));
  EXPECT_EQ(plain.email, "not an address");
  EXPECT_EQ(plain.cursor, std::nullopt);
  EXPECT_EQ(plain.response_fields, std::nullopt);

  // A supplied cursor comes back as an engaged optional, which callers can tell apart from the
  // nullopt that stands for an omitted key.
  const auto paged = rec::validate<ListGroupsRequest>(
      json::parse(R"({"email": "a@example.com", "cursor": "", "response_fields": ["email"]})"));
  EXPECT_EQ(paged.cursor, std::optional<std::string>(""));
  EXPECT_EQ(paged.response_fields, std::vector<std::string>{"email"});

  const auto schema = rec::json_schema<ListGroupsRequest>();
  EXPECT_EQ(schema.at("description"), "List groups request model.");
  const auto& props = schema.at("properties").as_object();
  EXPECT_EQ(props.at("email").at("description"), "Email of the user to list groups for");
  EXPECT_EQ(props.at("cursor").at("description"), "Cursor for pagination");
  EXPECT_EQ(schema.at("required"), json::array{"email"});
}

// Returns a fresh object on each call, so a test may erase or add keys without affecting the next
// case.
json::object full_group() {
  return json::parse(R"({"id": "g1", "email": "eng@example.com", "name": "Eng", "description": "",
                         "admin_created": true, "direct_members_count": "12", "kind": "admin#directory#group",
                         "etag": "\"e\"", "aliases": ["e@example.com"], "non_editable_aliases": ["e@x.test"]})")
      .as_object();
}

TEST(Group, ValidatesTheSnakeCaseResourceWithOnlyTheAliasListsOptional) {
  const auto group = rec::validate<Group>(json::value(full_group()));
  EXPECT_TRUE(group.admin_created);
  EXPECT_EQ(group.direct_members_count, "12");
  EXPECT_EQ(group.non_editable_aliases, std::vector<std::string>{"e@x.test"});

  // The optional lists default to empty vectors rather than to a missing value, so readers can
  // iterate over them without a presence check.
  auto bare = full_group();
  bare.erase("aliases");
  bare.erase("non_editable_aliases");
  const auto without = rec::validate<Group>(json::value(bare));
  EXPECT_TRUE(without.aliases.empty());
  EXPECT_TRUE(without.non_editable_aliases.empty());

  for (const char* field : {"id", "email", "name", "description", "admin_created",
                            "direct_members_count", "kind", "etag"}) {
    SCOPED_TRACE(field);
    // Starting again from the full object leaves exactly one key absent per pass, so the exception
    // can be put down to the field named in the trace.
    auto missing = full_group();
    missing.erase(field);
    EXPECT_THROW(rec::validate<Group>(json::value(missing)), rec::ValidationError);
  }

  // Google's own camelCase form is not the published shape.
  auto camel = full_group();
  // Both values are kept and just their keys change, so the throw shows that the names are matched
  // literally.
  camel.erase("admin_created");
  camel.erase("direct_members_count");
  camel["adminCreated"] = true;
  camel["directMembersCount"] = "12";
  EXPECT_THROW(rec::validate<Group>(json::value(camel)), rec::ValidationError);
}

TEST(Group, SchemaListsTheTenFieldsInOrderWithTheirDescriptions) {
  const auto schema = rec::json_schema<Group>();
  EXPECT_EQ(schema.at("description"), "Google Admin SDK Group Response.");
  const struct {
    const char* name;
    const char* type;
    const char* description;
  } fields[] = {
      {"id", "string", "The ID of the group."},
      {"email", "string", "The email of the group."},
      {"name", "string", "The name of the group."},
      {"description", "string", "The description of the group."},
      {"admin_created", "boolean",
       "Whether the group was created by an admin. If false, the group was created by a user."},
      {"direct_members_count", "string",
       "The number of direct members in the group. If a group is a member (child) of this group "
       "(the parent), "
       "members of the child group are not counted in the this property."},
      {"kind", "string", "The type of the API resource."},
      {"etag", "string", "ETag of the resource."},
      {"aliases", "array", "The list of a group's alias email addresses."},
      {"non_editable_aliases", "array", "List of non-editable aliases for the group."},
  };
  const auto& props = schema.at("properties").as_object();
  // This has to be a fatal assertion: the loop below indexes fields with i, and a surplus property
  // would read past the end of the array.
  ASSERT_EQ(props.size(), std::size(fields));
  std::size_t i = 0;
  // Boost.JSON objects iterate in insertion order, so comparing by position also pins the order in
  // which the record declares its fields.
  for (const auto& [key, value] : props) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(key, fields[i].name);
    EXPECT_EQ(value.at("type"), fields[i].type);
    EXPECT_EQ(value.at("description"), fields[i].description);
    ++i;
  }
  // Array equality depends on order. The two alias lists are absent here, matching the keys that
  // validation lets a caller omit.
  EXPECT_EQ(schema.at("required"),
            (json::array{"id", "email", "name", "description", "admin_created",
                         "direct_members_count", "kind", "etag"}));
}

}  // namespace
}  // namespace kivo::google_admin
