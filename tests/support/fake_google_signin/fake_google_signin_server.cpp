// The Google sign-in stand-in as a process, for the node tests. Usage:
//   fake_google_signin_server <client id> <client secret>
// Prints "PORT=<port>" once listening and serves until SIGTERM or SIGINT. Test controls:
//   POST /fake/identity      {"email", "email_verified", "token_lifetime"}  who signs in from now
//   on POST /fake/access-token  {"email", "audience", "scope", "lifetime"} -> {"access_token"}
#include <csignal>
#include <iostream>

#include <boost/json/parse.hpp>

#include "tests/support/fake_google_signin/fake_google_signin.h"

namespace json = boost::json;

namespace {

kivo::testing::FakeIdentity identity_of(const json::object& body) {
  kivo::testing::FakeIdentity identity;
  if (auto* e = body.if_contains("email")) identity.email = std::string(e->as_string());
  if (auto* v = body.if_contains("email_verified")) identity.email_verified = v->as_bool();
  if (auto* l = body.if_contains("token_lifetime"))
    identity.token_lifetime = l->to_number<long long>();
  return identity;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_google_signin_server <client id> <client secret>\n";
    return 2;
  }
  // Blocked before the server's threads start, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kivo::testing::FakeGoogleSignIn google(argv[1], argv[2]);
  google.route("POST", "/fake/identity", [&](kivo::web::Request& r) {
    google.set_identity(identity_of(json::parse(r.body).as_object()));
    return kivo::web::json_response(200, json::object{});
  });
  google.route("POST", "/fake/access-token", [&](kivo::web::Request& r) {
    json::object body = json::parse(r.body).as_object();
    std::string token = google.issue_access_token(
        identity_of(body), std::string(body.at("audience").as_string()),
        std::string(body.at("scope").as_string()),
        body.contains("lifetime") ? body.at("lifetime").to_number<long long>() : 3599);
    return kivo::web::json_response(200, json::object{{"access_token", token}});
  });
  std::cout << "PORT=" << google.root_url().substr(google.root_url().rfind(':') + 1) << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
