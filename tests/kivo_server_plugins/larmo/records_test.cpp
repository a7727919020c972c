/*
 * Checks how Larmo credentials and user records turn into plain data and back. The credentials
 * test builds its object from literals and compares the request headers and the auth data with
 * fixed values. The user tests drive a table of JSON inputs through validation and then dump, so
 * one comparison covers both what is accepted and what is kept. The last test reads the JSON
 * schema generated from the same record type. No server or store takes part.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/larmo/auth/auth.h"
#include "kivo_server_plugins/larmo/response/user.h"
#include "platform/record/record.h"

namespace kivo::larmo {
namespace {

namespace json = boost::json;

TEST(LarmoCredentialsTest, HeadersAndAuthDataHoldExactlyTheirThreeMembers) {
  const auth::LarmoCredentials credentials("at", "rt", "acme");
  auto first = credentials.get_headers();
  EXPECT_EQ(first, (kivo::http::Headers{{"Authorization", "Bearer at"},
                                        {"Tenant", "acme"},
                                        {"Content-Type", "application/json"}}));
  // Changing the returned list must not reach the credentials: a second get_headers() still gives
  // "Bearer at", so a caller may edit what it received.
  first[0].second = "changed";
  EXPECT_EQ(credentials.get_headers()[0].second, "Bearer at");
  // The stored integration is an optional fourth constructor argument; left out, the pointer is
  // null.
  EXPECT_EQ(credentials.integration, nullptr);
  EXPECT_EQ(json::value(credentials.get_auth_data()),
            json::parse(R"({"access_token": "at", "refresh_token": "rt", "tenant": "acme"})"));
}

TEST(LarmoUserInfoTest, ReadsTheLarmoUserObject) {
  const struct {
    const char* name;
    const char* input;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {"full, extra members dropped",
       R"({"id": "u", "email": "e@x", "username": "n", "x": 1,
           "employee": {"id": "e1", "name": "Eve", "x": 2},
           "roles": [{"id": "r", "name": "admin", "active": false, "x": 3}, {"id": "r", "name": "b", "active": true}]})",
       R"({"id": "u", "email": "e@x", "username": "n", "employee": {"id": "e1", "name": "Eve"},
           "roles": [{"id": "r", "name": "admin", "active": false}, {"id": "r", "name": "b", "active": true}]})"},
      {"no employee", R"({"id": "u", "email": "e", "username": "n", "roles": []})",
       R"({"id": "u", "email": "e", "username": "n", "employee": null, "roles": []})"},
      {"null employee",
       R"({"id": "u", "email": "e", "username": "n", "employee": null, "roles": []})",
       R"({"id": "u", "email": "e", "username": "n", "employee": null, "roles": []})"},
      {"no roles", R"({"id": "u", "email": "e", "username": "n"})", nullptr},
      {"null roles", R"({"id": "u", "email": "e", "username": "n", "roles": null})", nullptr},
      {"numeric user id", R"({"id": 7, "email": "e", "username": "n", "roles": []})", nullptr},
      {"numeric role id",
       R"({"id": "u", "email": "e", "username": "n", "roles": [{"id": 1, "name": "a", "active": true}]})",
       nullptr},
      {"role without active",
       R"({"id": "u", "email": "e", "username": "n", "roles": [{"id": "r", "name": "a"}]})",
       nullptr},
      {"employee without name",
       R"({"id": "u", "email": "e", "username": "n", "employee": {"id": "e"}, "roles": []})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = json::parse(c.input);
    // A refused input ends its case here because there is no record to dump. Missing roles and
    // null roles are both refused, while a missing or null employee passes.
    if (c.plain == nullptr) {
      EXPECT_THROW(kivo::record::validate<response::UserInfo>(input),
                   kivo::record::ValidationError);
      continue;
    }
    // Object comparison ignores member order but not extra or missing members, so this shows that
    // "x" is dropped at each level and that an absent employee is written out as null.
    EXPECT_EQ(kivo::record::dump(kivo::record::validate<response::UserInfo>(input)),
              json::parse(c.plain));
  }
}

TEST(LarmoUserInfoTest, SchemaCarriesTheDescriptions) {
  const auto schema = kivo::record::json_schema<response::UserInfo>();
  EXPECT_EQ(schema.at("description"), "Larmo user response.");
  EXPECT_EQ(schema.at("properties").at("roles").at("description"), "The role of the user.");
  // Array comparison is ordered, so the names must come in this order. The employee is not among
  // them because an input without it is valid.
  const auto required = schema.at("required");
  EXPECT_EQ(required, json::parse(R"(["id", "email", "username", "roles"])"));
  const auto& defs = schema.at("$defs");
  EXPECT_EQ(defs.at("Employee").at("description"), "Larmo employee response.");
  EXPECT_EQ(defs.at("Role").at("properties").at("active").at("description"),
            "Whether the role is active.");
}

}  // namespace
}  // namespace kivo::larmo
