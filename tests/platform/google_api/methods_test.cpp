#include "platform/google_api/methods.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/google_api/api_client.h"
#include "platform/http_client/client.h"

namespace kivo::google_api {
namespace {

TEST(Methods, EveryTableEntryExpandsUnderItsApi) {
  const Endpoints endpoints;
  std::set<std::string_view> ids;
  for (const MethodSpec* m : all_methods()) {
    SCOPED_TRACE(std::string(m->id));
    EXPECT_TRUE(ids.insert(m->id).second) << "duplicate id";
    ASSERT_NE(m->api, nullptr);
    EXPECT_EQ(find_api(m->api->name, m->api->version), m->api);
    EXPECT_TRUE(m->http_method == "GET" || m->http_method == "POST" || m->http_method == "PUT" ||
                m->http_method == "PATCH" || m->http_method == "DELETE");
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& name : path_parameters(m->path)) values[name] = "x";
    EXPECT_FALSE(expand_path(m->path, values).find('{') != std::string::npos);
    if (!m->upload_path.empty()) {
      // An upload variant takes the same path parameters as the plain method.
      EXPECT_EQ(path_parameters(m->upload_path), path_parameters(m->path));
      EXPECT_TRUE(m->upload_path.starts_with("upload/"));
    }
  }
  EXPECT_EQ(find_api("drive", "v2"), nullptr);
}

TEST(Methods, PathExpansionEncodesSegments) {
  const std::map<std::string, std::string, std::less<>> values{{"fileId", "a/b c?"},
                                                               {"name", "x/y z"}};
  EXPECT_EQ(expand_path("files/{fileId}/copy", values), "files/a%2Fb%20c%3F/copy");
  EXPECT_EQ(expand_path("{+name}", values), "x/y%20z");
  EXPECT_THROW(expand_path("files/{fileId}", {}), std::invalid_argument);
  EXPECT_THROW(expand_path("files/{fileId}", {{"fileId", ""}}), std::invalid_argument);
  // Dot segments would climb out of the resource once the URL is normalised.
  for (const char* dots : {".", ".."}) {
    EXPECT_THROW(expand_path("files/{fileId}", {{"fileId", dots}}), kivo_core::KivoException);
  }
  EXPECT_THROW(expand_path("{+name}", {{"name", "a/../b"}}), kivo_core::KivoException);
  EXPECT_EQ(expand_path("files/{fileId}", {{"fileId", "..x"}}), "files/..x");
  for (const char* bad : {"files/{fileId", "files/fileId}", "files/{}", "files/{+}", "{a{b}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(path_parameters(bad), std::invalid_argument);
  }
}

TEST(Methods, RequestUrlCarriesPathAndQueryEncodedAsGoogleExpects) {
  ApiClient client(Endpoints{}, std::make_shared<StaticTokenSource>("t"), http::default_client());
  const auto args = boost::json::parse(R"({
      "fileId": "id 1", "fields": "*", "supportsAllDrives": false, "includeLabels": true,
      "pageSize": 100, "ratio": 1.5, "spaces": ["drive", "appDataFolder"], "q": "name = 'a&b'",
      "pageToken": null, "body": {"name": "n"}})")
                        .as_object();
  EXPECT_EQ(client.request_url(methods::drive_files_get, args),
            "https://www.googleapis.com/drive/v3/files/id%201?fields=%2A&supportsAllDrives=false"
            "&includeLabels=true&pageSize=100&ratio=1.5&spaces=drive&spaces=appDataFolder"
            "&q=name%20%3D%20%27a%26b%27");

  EXPECT_THROW(client.request_url(methods::drive_files_get, {{"fields", "*"}}),
               std::invalid_argument);
  EXPECT_THROW(client.request_url(methods::drive_files_list, {{"q", boost::json::object{}}}),
               std::invalid_argument);
  EXPECT_THROW(client.request_url(methods::drive_files_copy, {{"fileId", "f"}, {"body", "text"}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace kivo::google_api
