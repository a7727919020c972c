#pragma once
// A stand-in for the Larmo service on 127.0.0.1 for tests: records every request and serves
// POST /oauth/token (authorization_code and refresh_token grants, HTTP Basic client
// authentication, "Tenant" header) and GET /<version>/users/me for the bearer token's account.
// Point LARMO_BASE_URL at root_url().
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct LarmoRequest {
  std::string method;
  std::string path;
  web::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  web::Params form() const;
  std::optional<std::string> form_value(std::string_view name) const;
};

// {"message": message} with the status.
web::Response larmo_error(int status, std::string_view message);

class FakeLarmo {
 public:
  static constexpr const char* CLIENT_ID = "larmo-client";
  static constexpr const char* CLIENT_SECRET = "larmo-secret";

  explicit FakeLarmo(std::string api_version = "v1");
  ~FakeLarmo();
  FakeLarmo(const FakeLarmo&) = delete;
  FakeLarmo& operator=(const FakeLarmo&) = delete;

  std::string root_url() const;  // "http://127.0.0.1:PORT"

  // Adds or replaces a route (runs on the server's threads).
  void route(std::string_view method, std::string_view pattern, web::Handler handler);

  // The profile GET /users/me answers for tokens of `email`; default: a minimal one.
  void set_user(const std::string& email, boost::json::object user);
  // A code the token endpoint exchanges once, for `redirect_uri` and `tenant`.
  void add_authorization_code(std::string code, std::string redirect_uri, std::string tenant,
                              std::string email);
  // A refresh token the token endpoint accepts for `tenant`; `expired` answers 401 "jwt expired".
  void add_refresh_token(std::string refresh_token, std::string tenant, std::string email,
                         bool expired = false);
  // An access token GET /users/me accepts for `tenant` (empty: with any or no "Tenant").
  std::string issue_access_token(const std::string& tenant, const std::string& email);
  // Members added to every token answer (for example "tenant", or "scope" replaced).
  void set_extra_token_members(boost::json::object members);

  std::vector<LarmoRequest> requests() const;
  std::vector<LarmoRequest> requests_to(std::string_view path) const;

 private:
  web::Response token_endpoint(const web::Request& request);
  web::Response users_me(const web::Request& request);
  boost::json::object issue_tokens(const std::string& tenant,
                                   const std::string& email);  // under mutex_

  struct Grant {
    std::string tenant;
    std::string email;
    std::string redirect_uri;
    bool expired = false;
  };

  std::string api_version_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<LarmoRequest> requests_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> refresh_tokens_;
  std::map<std::string, Grant> access_tokens_;
  std::map<std::string, boost::json::object> users_;
  boost::json::object extra_members_;
  int counter_ = 0;
};

}  // namespace kivo::testing
