#include "platform/google_api/endpoints.h"

#include <gtest/gtest.h>

#include "platform/kivo_core/config.h"

namespace kivo::google_api {
namespace {

TEST(Endpoints, GoogleDefaultsWithoutRoot) {
  const Endpoints e;
  EXPECT_FALSE(e.root());
  EXPECT_EQ(e.auth_uri(), "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(e.token_uri(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(e.revoke_uri(), "https://oauth2.googleapis.com/revoke");
  EXPECT_EQ(e.userinfo_uri(), "https://www.googleapis.com/oauth2/v2/userinfo");
  EXPECT_EQ(e.api_base(apis::drive_v3), "https://www.googleapis.com/drive/v3/");
  EXPECT_EQ(e.api_base(apis::docs_v1), "https://docs.googleapis.com/");
}

TEST(Endpoints, RootReplacesSchemeHostAndPortOfEveryGoogleEndpoint) {
  const Endpoints e(std::optional<std::string_view>("http://127.0.0.1:9876"));
  const std::pair<std::string, std::string> cases[] = {
      {e.auth_uri(), "http://127.0.0.1:9876/o/oauth2/auth"},
      {e.token_uri(), "http://127.0.0.1:9876/token"},
      {e.revoke_uri(), "http://127.0.0.1:9876/revoke"},
      {e.tokeninfo_uri(), "http://127.0.0.1:9876/tokeninfo"},
      {e.userinfo_uri(), "http://127.0.0.1:9876/oauth2/v2/userinfo"},
      {e.api_base(apis::oauth2_v2), "http://127.0.0.1:9876/oauth2/v2/"},
      {e.api_base(apis::drive_v3), "http://127.0.0.1:9876/drive/v3/"},
      {e.api_root(apis::drive_v3), "http://127.0.0.1:9876/"},
      {e.api_base(apis::docs_v1), "http://127.0.0.1:9876/"},
      {e.api_base(apis::gmail_v1), "http://127.0.0.1:9876/"},
      {e.api_base(apis::admin_directory_v1), "http://127.0.0.1:9876/admin/directory/v1/"},
      {e.rewrite("https://OAuth2.GoogleAPIs.com/token?x=1"), "http://127.0.0.1:9876/token?x=1"},
      {e.rewrite("https://googleapis.com/a"), "http://127.0.0.1:9876/a"},
      // Not Google: left alone.
      {e.rewrite("https://example.com/token"), "https://example.com/token"},
      {e.rewrite("https://evilgoogleapis.com/token"), "https://evilgoogleapis.com/token"},
      {e.rewrite("https://googleapis.com.example.net/x"), "https://googleapis.com.example.net/x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Endpoints, RootMayEndInSlashButHoldNothingElse) {
  EXPECT_EQ(*Endpoints(std::optional<std::string_view>("HTTPS://fake.test:8443/")).root(),
            "https://fake.test:8443");
  for (const char* bad :
       {"http://127.0.0.1:1/prefix", "http://127.0.0.1:1/?q=1", "http://u:p@127.0.0.1:1",
        "ftp://127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:1#frag"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Endpoints(std::optional<std::string_view>(bad)), std::invalid_argument);
  }
}

TEST(Endpoints, SettingsDecideRootAndTokenUri) {
  const kivo_core::ConfigService none(
      std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", ""}});
  EXPECT_FALSE(Endpoints(none).root());
  EXPECT_EQ(configured_token_uri(none, Endpoints(none)), "https://oauth2.googleapis.com/token");

  const kivo_core::ConfigService rooted(
      std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", "http://127.0.0.1:5000"}});
  EXPECT_EQ(configured_token_uri(rooted, Endpoints(rooted)), "http://127.0.0.1:5000/token");

  // GOOGLE_TOKEN_URI wins as it stands, even over the root.
  const kivo_core::ConfigService both(std::map<std::string, std::string>{
      {"GOOGLE_API_ROOT_URL", "http://127.0.0.1:5000"},
      {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"}});
  EXPECT_EQ(configured_token_uri(both, Endpoints(both)), "https://oauth2.googleapis.com/token");
}

}  // namespace
}  // namespace kivo::google_api
