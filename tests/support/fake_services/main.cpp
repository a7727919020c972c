// Starts the Cursor, GitHub Copilot, Larmo and Google stand-ins on loopback ports, prints one
// JSON line with their URLs and the Google service-account key, and runs until stdin closes.
// What they accept is fixed (see tests/node/plugins/plugins.test.mjs).
#include <iostream>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include "tests/support/fake_copilot/fake_copilot.h"
#include "tests/support/fake_cursor/fake_cursor.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/fake_larmo/fake_larmo.h"

namespace json = boost::json;
namespace web = kivo::web;

int main() {
  spdlog::set_level(spdlog::level::warn);  // stdout carries the one line of URLs
  kivo::testing::FakeCursor cursor;
  cursor.add_api_key("cursor-key");

  kivo::testing::FakeCopilot copilot;
  copilot.add_organization("acme", "gh-token", {"ana", "ben"});

  kivo::testing::FakeLarmo larmo;
  // The code of one sign-in, for the redirect URI of KIVO_API_URL=http://kivo.test.
  larmo.add_authorization_code("larmo-code",
                               "http://kivo.test/connectors/larmo/success-authorize-callback",
                               "acme", "ana@example.com");

  kivo::testing::FakeGoogle google;
  google.set_service_account_key(kivo::testing::test_rsa_key_pair().public_pem,
                                 "https://oauth2.googleapis.com/token");
  google.route("GET", "/admin/directory/v1/groups", [&google](web::Request& request) {
    if (auto denied = google.check_bearer(request)) return *denied;
    // A user the directory does not know: Google's 404.
    if (request.query_param("userKey") == std::optional<std::string>("nobody@example.com"))
      return kivo::testing::google_error(404, "Resource Not Found: userKey", "notFound",
                                         "NOT_FOUND");
    json::object group{
        {"kind", "admin#directory#group"}, {"id", "g1"},          {"etag", "\"e1\""},
        {"email", "team@example.com"},     {"name", "Team"},      {"directMembersCount", "3"},
        {"description", "The team"},       {"adminCreated", true}};
    return web::json_response(
        200, json::object{{"kind", "admin#directory#groups"}, {"groups", json::array{group}}});
  });

  json::object urls{{"cursor", cursor.base_url()},
                    {"copilot", copilot.base_url()},
                    {"larmo", larmo.root_url()},
                    {"google", google.root_url()},
                    {"google_key", kivo::testing::test_service_account_key()}};
  std::cout << json::serialize(urls) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
