#pragma once
// A stand-in for Twitter/X on 127.0.0.1 for tests. It plays the consent page
// (GET /i/oauth2/authorize answers a redirect with a code), the token endpoint (Basic client
// authentication, PKCE S256, one-use codes, form field order, rotating refresh tokens), the
// revocation endpoint, and the API v2 lookups and recent search the plugin calls. Every API
// request is checked against Twitter's published description: an unknown parameter, a value
// outside a declared list or a missing required one is answered 400 in Twitter's problem form
// and recorded as a violation. Point TWITTER_API_URL and TWITTER_WEB_URL at root_url().
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct TwitterRequest {
  std::string method;
  std::string target;  // raw, as sent
  std::string path;    // decoded
  web::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  web::Params query() const;
  std::optional<std::string> query_value(std::string_view name) const;
  web::Params form() const;
};

class FakeTwitter {
 public:
  static constexpr const char* CLIENT_ID = "twitter-client";
  static constexpr const char* CLIENT_SECRET = "twitter-secret";
  static constexpr int EXPIRES_IN = 7200;

  FakeTwitter();
  ~FakeTwitter();
  FakeTwitter(const FakeTwitter&) = delete;
  FakeTwitter& operator=(const FakeTwitter&) = delete;

  std::string root_url() const;  // "http://127.0.0.1:PORT"

  // The account the next consents link (default "ana"); refused consent redirects with
  // error=access_denied.
  void set_consenting_user(std::string username);
  void refuse_consent(bool refuse = true);

  // What the lookups find: a user {"id", "name", "username"}, a tweet with its fields.
  void add_user(boost::json::object user);
  void add_tweet(boost::json::object tweet);
  // The answer of every recent search; default {"meta": {"result_count": 0}}.
  void set_search_answer(boost::json::object answer);
  // Answers `status` with `body` to API requests for `path` (decoded), while it is set.
  void fail(std::string path, int status, boost::json::object body);
  // The next token-endpoint answer, once.
  void fail_next_token(int status, std::string body);
  // Status of every revocation answer (default 200).
  void set_revoke_status(int status);
  // Each refresh answer waits this long, so concurrent refreshes overlap.
  void set_refresh_delay(std::chrono::milliseconds delay);
  // Each API answer waits this long, as Twitter's own answers take time.
  void set_api_delay(std::chrono::milliseconds delay);
  // Runs at the start of every token-endpoint request (on the server's thread), while set.
  void on_token_request(std::function<void()> hook);
  // Members left out of the next refresh answers (e.g. "refresh_token").
  void omit_from_refresh(std::vector<std::string> members);

  // A live token answer for `username`, as the token endpoint would give it.
  boost::json::object issue_tokens(const std::string& username);
  bool refresh_token_live(const std::string& refresh_token) const;
  bool access_token_live(const std::string& access_token) const;

  std::vector<TwitterRequest> requests() const;
  std::vector<TwitterRequest> requests_to(std::string_view path) const;
  // Requests the description refused, each named with its reason.
  std::vector<std::string> violations() const;

 private:
  web::Response authorize(const web::Request& request);
  web::Response token(const web::Request& request);
  web::Response revoke(const web::Request& request);
  web::Response api(const web::Request& request, const std::string& path_template);
  boost::json::object issue_tokens_locked(const std::string& username, const std::string& scope);

  struct Grant {
    std::string username;
    std::string scope;
    std::string code_challenge;
    std::string redirect_uri;
  };

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<TwitterRequest> requests_;
  std::vector<std::string> violations_;
  std::string consenting_user_ = "ana";
  bool refuse_consent_ = false;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> refresh_tokens_;
  std::map<std::string, Grant> access_tokens_;
  std::vector<boost::json::object> users_;
  std::map<std::string, boost::json::object> tweets_;
  boost::json::object search_answer_;
  std::map<std::string, std::pair<int, boost::json::object>> failures_;
  std::optional<std::pair<int, std::string>> next_token_failure_;
  int revoke_status_ = 200;
  std::chrono::milliseconds refresh_delay_{0};
  std::chrono::milliseconds api_delay_{0};
  std::vector<std::string> omitted_refresh_members_;
  std::function<void()> token_hook_;
  int counter_ = 0;
};

}  // namespace kivo::testing
