#include "tests/support/google_discovery/google_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kivo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const GoogleDiscovery& drive() {
  static const GoogleDiscovery discovery = GoogleDiscovery::load("drive", "v3");
  return discovery;
}

DiscoveryRequest request(std::string method, std::string path, web::Params query,
                         std::optional<std::string> body = std::nullopt) {
  DiscoveryRequest out{std::move(method), std::move(path), std::move(query), std::nullopt};
  if (body) out.body = boost::json::parse(*body);
  return out;
}

TEST(GoogleDiscoveryTest, FindsMethodsByVerbAndPath) {
  EXPECT_EQ(drive().method_for("GET", "/drive/v3/files"), "drive.files.list");
  EXPECT_EQ(drive().method_for("GET", "/drive/v3/files/a%2Fb"), "drive.files.get");
  // A literal segment beats a template one.
  EXPECT_EQ(drive().method_for("GET", "/drive/v3/files/generateIds"), "drive.files.generateIds");
  EXPECT_EQ(drive().method_for("POST", "/upload/drive/v3/files"), "drive.files.create");
  EXPECT_EQ(drive().method_for("PATCH", "/upload/drive/v3/files/abc"), "drive.files.update");
  EXPECT_EQ(drive().method_for("PUT", "/drive/v3/files"), std::nullopt);
  EXPECT_EQ(drive().method_for("GET", "/drive/v2/files"), std::nullopt);
}

TEST(GoogleDiscoveryTest, ChecksQueryParameters) {
  struct Case {
    web::Params query;
    std::string problem;  // empty: conforms
  } cases[] = {
      {{{"q", "name = 'a'"}, {"pageSize", "1000"}, {"supportsAllDrives", "false"}, {"fields", "*"}},
       ""},
      {{{"pageSize", "0"}}, "below its minimum 1"},
      {{{"pageSize", "1001"}}, "above its maximum 1000"},
      {{{"pageSize", "ten"}}, "not an integer"},
      {{{"supportsAllDrives", "True"}}, "not a boolean"},
      {{{"corpus", "everyone"}}, "outside its enum"},
      {{{"pageSizes", "10"}}, "has no parameter pageSizes"},
      {{{"q", "a"}, {"q", "b"}}, "sent 2 times"},
  };
  for (const auto& c : cases) {
    const auto problems = drive().check(request("GET", "/drive/v3/files", c.query));
    if (c.problem.empty()) {
      EXPECT_THAT(problems, IsEmpty());
    } else {
      EXPECT_THAT(problems, ElementsAre(HasSubstr(c.problem))) << c.problem;
    }
  }
  EXPECT_THAT(drive().check(request("GET", "/drive/v3/files/x", {{"fileId", "x"}})),
              ElementsAre(HasSubstr("belongs in the path")));
  EXPECT_THAT(drive().check(request("POST", "/drive/v3/files/x/permissions", {})), IsEmpty());
  EXPECT_THAT(drive().check(request("GET", "/drive/v3/files/x/export", {})),
              ElementsAre(HasSubstr("required parameter mimeType missing")));
}

TEST(GoogleDiscoveryTest, ChecksBodyMembersOfNestedSchemas) {
  EXPECT_THAT(drive().check(request("POST", "/drive/v3/files", {},
                                    R"({"name":"a","parents":["p"],"mimeType":"x"})")),
              IsEmpty());
  EXPECT_THAT(drive().check(request("POST", "/drive/v3/files", {}, R"({"title":"a"})")),
              ElementsAre(HasSubstr("File has no member title")));
  EXPECT_THAT(
      drive().check(request("POST", "/drive/v3/files", {}, R"({"capabilities":{"canFly":true}})")),
      ElementsAre(HasSubstr("body.capabilities: FileCapabilities has no member canFly")));
  EXPECT_THAT(drive().check(request("DELETE", "/drive/v3/files/x", {}, "{}")),
              ElementsAre(HasSubstr("takes no request body")));
  EXPECT_THAT(drive().check_object("Permission", boost::json::parse(R"({"role":"reader",
                "type":"user","emailAddress":"a@b","permissionDetails":[{"inherited":true}]})")),
              IsEmpty());
}

TEST(GoogleDiscoveryTest, AllowancesCoverWhatTheSnapshotLacks) {
  GoogleDiscovery discovery = drive();
  const auto get = request("GET", "/drive/v3/files/x", {{"includeLabels", "l"}});
  EXPECT_THAT(discovery.check(get), ElementsAre(HasSubstr("has no parameter includeLabels")));
  discovery.allow_parameter("*", "includeLabels");
  EXPECT_THAT(discovery.check(get), IsEmpty());

  EXPECT_FALSE(discovery.has_method("drive.operations.get"));
  discovery.add_method("drive.operations.get", "GET", "operations/{name}");
  EXPECT_EQ(discovery.method_for("GET", "/drive/v3/operations/op1"), "drive.operations.get");
  EXPECT_THAT(discovery.check(request("GET", "/drive/v3/operations/op1", {{"name", "op1"}})),
              ElementsAre(HasSubstr("belongs in the path")));

  const auto body = boost::json::parse(R"({"labelInfo":{}})");
  EXPECT_THAT(discovery.check_object("File", body), ElementsAre(HasSubstr("no member labelInfo")));
  discovery.allow_member("File", "labelInfo");
  EXPECT_THAT(discovery.check_object("File", body), IsEmpty());
}

TEST(GoogleDiscoveryTest, ReadsRecordedMultipartUploads) {
  RecordedRequest recorded;
  recorded.method = "POST";
  recorded.target = "/upload/drive/v3/files?uploadType=multipart";
  recorded.query = {{"uploadType", "multipart"}};
  recorded.headers = {{"Content-Type", "multipart/related; boundary=b"}};
  recorded.body =
      "--b\r\nContent-Type: application/json\r\n\r\n{\"name\":\"a\",\"owner\":1}\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--";
  EXPECT_THAT(drive().check(recorded), ElementsAre(HasSubstr("File has no member owner")));
  recorded.query = {{"uploadType", "chunked"}};
  EXPECT_THAT(drive().check(recorded), ::testing::Contains(HasSubstr("uploadType chunked")));
}

TEST(GoogleDiscoveryTest, LoadsOtherApis) {
  const auto gmail = GoogleDiscovery::load("gmail", "v1");
  EXPECT_EQ(gmail.method_for("POST", "/gmail/v1/users/me/messages/send"),
            "gmail.users.messages.send");
  EXPECT_THAT(gmail.check(request("GET", "/gmail/v1/users/me/messages", {{"maxResults", "5"}})),
              IsEmpty());
  EXPECT_THROW(GoogleDiscovery::load("nothing", "v0"), std::runtime_error);
}

}  // namespace
}  // namespace kivo::testing
