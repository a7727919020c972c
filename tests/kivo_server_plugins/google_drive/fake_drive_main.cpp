// The fake Google with a small Drive, alone, for the node end-to-end test: prints
// {"google": root_url} and serves until its standard input closes. Besides the tree it answers
// a file read, folder creation, copies, deletions, a permission listing with a next page and the
// listings of recent files (one file modified and one viewed within the day, one older). Each line
// read is a question answered with one JSON line:
//   requests P  {"requests": [{"method", "path", "query", "body"}]}: Drive requests so far whose
//               path under /drive/v3 begins with P
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "platform/datetime/iso8601.h"
#include "platform/web/response.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"
#include "tests/support/fake_google/fake_google.h"

int main(int argc, char** argv) {
  namespace json = boost::json;
  namespace web = kivo::web;
  using kivo::google_drive::testing::FOLDER;
  const std::string redirect = argc > 1 ? argv[1] : "";
  kivo::testing::FakeGoogle fake;
  fake.set_client("drive-client", "drive-secret");
  fake.add_refresh_token("refresh-ana", "ana@example.com");
  fake.add_authorization_code("drive-code", redirect, "refresh-ana", "ana@example.com");
  fake.serve_userinfo();

  kivo::google_drive::testing::DriveTree tree;
  tree.add("p", "application/pdf", {"top"});
  tree.add("c", "text/csv", {"top"});
  tree.add("sub", FOLDER, {"top"});
  tree.add("s", "application/vnd.google-apps.presentation", {"sub"});
  tree.install(fake);

  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/fuzz/corpus/office/hello.pdf",
                   std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fake.route("GET", "/drive/v3/files/{id}", [&fake](kivo::web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return kivo::web::json_response(200,
                                    json::parse(R"({"id": "p", "mimeType": "application/pdf"})"));
  });
  fake.route("POST", "/drive/v3/files/{id}/download", [&fake](kivo::web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return kivo::web::json_response(200, json::parse(R"({"name": "op", "done": true, "response":
                             {"downloadUri": "https://www.googleapis.com/content/p"}})"));
  });
  fake.route("GET", "/content/{id}", [&fake, pdf](kivo::web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return kivo::web::raw_response(200, pdf, "application/pdf");
  });

  const auto ok = [&fake](web::Request& r, json::value body, int status = 200) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return web::json_response(status, std::move(body));
  };
  fake.route("POST", "/drive/v3/files", [ok](web::Request& r) {
    json::object created = json::parse(r.body).as_object();
    created["id"] = "new-folder";
    return ok(r, created);
  });
  fake.route("POST", "/drive/v3/files/{id}/copy", [ok](web::Request& r) {
    return ok(r, {{"id", "copy-of-" + r.path_params["id"]}, {"name", "Copy"}});
  });
  fake.route("DELETE", "/drive/v3/files/{id}", [&fake](web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return web::Response{204, {}, {}, {}};
  });
  fake.route("GET", "/drive/v3/files/{id}/permissions", [ok](web::Request& r) {
    return ok(r, json::parse(R"({"kind": "drive#permissionList", "nextPageToken": "perm-page-2",
        "permissions": [{"id": "perm-1", "type": "user", "role": "reader"}]})"));
  });
  // The recent-files listings ask for the newest first; the tree answers every other listing.
  fake.route("GET", "/drive/v3/files", [ok, &fake, &tree](web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    const auto order = r.query_param("orderBy");
    if (!order) return tree.answer(r);
    const auto ago = [](int hours) {
      return kivo::datetime::format_iso8601(
                 std::chrono::time_point_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now() - std::chrono::hours(hours)),
                 0) +
             "Z";
    };
    const std::string field = order->substr(0, order->find(' '));
    json::array files;
    if (field == "modifiedByMeTime") {
      files.push_back({{"id", "edited"}, {"name", "Edited"}, {field, ago(1)}});
      files.push_back({{"id", "stale"}, {"name", "Stale"}, {field, ago(48)}});
    } else {
      files.push_back({{"id", "opened"}, {"name", "Opened"}, {field, ago(2)}});
    }
    return ok(r, {{"files", std::move(files)}});
  });

  std::cout << json::serialize(json::object{{"google", fake.root_url()}}) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, prefix;
    words >> command >> prefix;
    json::object answer;
    if (command == "requests") {
      answer["requests"] = kivo::testing::requests_below(fake.requests(), "/drive/v3", prefix);
    } else {
      answer["error"] = "unknown command: " + command;
    }
    std::cout << json::serialize(answer) << std::endl;
  }
  return 0;
}
