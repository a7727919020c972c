#pragma once
// A stand-in for Google sign-in on 127.0.0.1: the authorization endpoint (which signs in the
// current identity at once), the token endpoint (code with PKCE, refresh), the token check and
// the user info. Point GOOGLE_API_ROOT_URL at root_url().
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct FakeIdentity {
  std::string email = "alice@example.com";
  bool email_verified = true;
  std::string name = "Alice Example";
  long long token_lifetime = 3599;  // of the access tokens issued at the token endpoint
};

class FakeGoogleSignIn {
 public:
  // `port` 0: an ephemeral port.
  FakeGoogleSignIn(std::string client_id, std::string client_secret, std::uint16_t port = 0);
  ~FakeGoogleSignIn();
  FakeGoogleSignIn(const FakeGoogleSignIn&) = delete;
  FakeGoogleSignIn& operator=(const FakeGoogleSignIn&) = delete;

  std::string root_url() const;  // "http://127.0.0.1:PORT"

  // Who signs in at the authorization endpoint from now on.
  void set_identity(FakeIdentity identity);
  // An access token for `identity`, issued to `audience`, granting `scope`, live for
  // `lifetime_seconds` (0 or less: already expired).
  std::string issue_access_token(const FakeIdentity& identity, const std::string& audience,
                                 const std::string& scope, long long lifetime_seconds = 3599);
  void revoke_refresh_tokens();
  // Adds a route of the test's own (controls of a stand-alone fake).
  void route(std::string_view method, std::string_view pattern, web::Handler handler);

  // Query parameters of the last authorization request, and how many token checks were asked.
  web::Params last_authorization() const;
  int tokeninfo_calls() const;
  std::vector<std::string> grant_types_seen() const;

 private:
  web::Response authorize(const web::Request& request);
  web::Response token(const web::Request& request);
  web::Response tokeninfo(const web::Request& request);
  web::Response userinfo(const web::Request& request);

  struct Code {
    std::string redirect_uri;
    std::string code_challenge;
    std::string scope;
    FakeIdentity identity;
  };
  struct Access {
    FakeIdentity identity;
    std::string audience;
    std::string scope;
    long long expires_at;
  };

  std::string client_id_;
  std::string client_secret_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  FakeIdentity identity_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, Access> refresh_;
  web::Params last_authorization_;
  int tokeninfo_calls_ = 0;
  std::vector<std::string> grants_;
  int counter_ = 0;
};

}  // namespace kivo::testing
