#pragma once
// A fake Drive on loopback for the Drive operations: canned answers per route, every request
// checked against Google's published description of Drive v3 when the test ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "platform/kivo_core/config.h"
#include "platform/web/response.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/google_discovery/google_discovery.h"

namespace kivo::google_drive::testing {

namespace json = boost::json;
using kivo::testing::RecordedRequest;

// Drive v3 as published, plus what the packaged snapshot predates.
inline const kivo::testing::GoogleDiscovery& drive_discovery() {
  static const kivo::testing::GoogleDiscovery discovery = [] {
    auto d = kivo::testing::GoogleDiscovery::load("drive", "v3");
    d.allow_parameter("*", "includeLabels");
    d.allow_parameter("drive.permissions.update", "enforceExpansiveAccess");
    d.allow_parameter("drive.permissions.delete", "enforceExpansiveAccess");
    d.add_method("drive.files.download", "POST", "files/{fileId}/download");
    d.add_method("drive.operations.get", "GET", "operations/{name}");
    return d;
  }();
  return discovery;
}

class DriveTest : public ::testing::Test {
 protected:
  DriveTest() {
    fake_.add_refresh_token("refresh-1");
    config_ = std::make_shared<kivo_core::ConfigService>(
        std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", fake_.root_url()},
                                           {"GOOGLE_CLIENT_ID", "fake-client-id"},
                                           {"GOOGLE_CLIENT_SECRET", "fake-client-secret"}});
  }

  // Requests to Drive's API; the token endpoint and download addresses are not Drive methods.
  void TearDown() override {
    std::vector<RecordedRequest> api;
    for (auto& r : fake_.requests())
      if (r.path.starts_with("/drive/v3/") || r.path.starts_with("/upload/drive/v3/"))
        api.push_back(std::move(r));
    EXPECT_THAT(drive_discovery().check_all(api), ::testing::IsEmpty());
  }

  kivo::google::auth::GoogleCredentials credentials() {
    return kivo::google::auth::GoogleCredentials(fake_.issue_access_token(), "refresh-1",
                                                 std::nullopt, config_);
  }

  // Answers `method pattern` with `body` (status 200) after the bearer check.
  void answer(std::string_view method, std::string_view pattern, json::value body,
              int status = 200) {
    fake_.route(method, pattern, [this, body, status](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::json_response(status, body);
    });
  }

  // files.list-like pages: the first without pageToken, then pageToken "p<N>" gives pages[N].
  void answer_pages(std::string_view pattern, std::vector<json::value> pages) {
    fake_.route("GET", pattern, [this, pages](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      const auto token = r.query_param("pageToken");
      std::size_t index = 0;
      if (token) index = static_cast<std::size_t>(std::stoul(token->substr(1)));
      if (index >= pages.size())
        return kivo::testing::google_error(400, "Invalid page token", "invalid",
                                           "INVALID_ARGUMENT");
      if (pages[index].is_null())
        return kivo::testing::google_error(500, "Backend error", "backendError", "INTERNAL");
      return web::json_response(200, pages[index]);
    });
  }

  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return fake_.requests_to(path);
  }

  kivo::testing::FakeGoogle fake_;
  std::shared_ptr<kivo_core::ConfigService> config_;
};

// The query of a recorded request as an ordered list of pairs.
inline std::vector<std::pair<std::string, std::string>> query_of(const RecordedRequest& r) {
  return {r.query.begin(), r.query.end()};
}

}  // namespace kivo::google_drive::testing
