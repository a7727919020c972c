// The fake Google with a small Drive, alone, for the node end-to-end test: prints
// {"google": root_url} and serves until its standard input closes.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "platform/web/response.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"
#include "tests/support/fake_google/fake_google.h"

int main(int argc, char** argv) {
  namespace json = boost::json;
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

  std::cout << json::serialize(json::object{{"google", fake.root_url()}}) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
