#pragma once
// A stand-in for Google's endpoints on 127.0.0.1 for tests: records every request, serves the
// OAuth token and revocation endpoints and media uploads, and answers whatever routes a test
// adds. Point GOOGLE_API_ROOT_URL (or an Endpoints) at root_url().
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, query included
  web::Params query;   // decoded, repeats kept
  web::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;  // last value
  std::vector<std::string> query_values(std::string_view name) const;
  web::Params form() const;  // url-encoded body
};

// The requests whose path starts with `root` + `prefix`, for a test driving a stand-in over its
// standard input: method, path below `root`, raw query and body of each.
boost::json::array requests_below(const std::vector<RecordedRequest>& requests,
                                  std::string_view root, std::string_view prefix);

// One part of a multipart/related body.
struct RelatedPart {
  web::Headers headers;
  std::string data;
  std::optional<std::string> header(std::string_view name) const;
};
// Throws std::invalid_argument when the body does not follow the boundary of `content_type`.
std::vector<RelatedPart> parse_multipart_related(std::string_view content_type,
                                                 std::string_view body);

struct RecordedUpload {
  std::string upload_type;  // "multipart", "media" or "resumable"
  std::string path;
  boost::json::object metadata;
  std::string media_type;
  std::string content;
  int chunk_requests = 0;  // PUTs of a resumable upload
};

// PEM texts of a key pair generated once per process, for service-account tests.
struct PemKeyPair {
  std::string private_pem;
  std::string public_pem;
};
const PemKeyPair& test_rsa_key_pair();
// A P-256 private key: a key Google's service-account flow does not take.
std::string test_ec_private_key();
// An RS256 signature checked with a PEM public key, by OpenSSL alone.
bool verify_rs256(std::string_view public_pem, std::string_view data, std::string_view signature);
// The JSON key text Google issues for a service account, signed with test_rsa_key_pair().
std::string test_service_account_key(
    std::string_view token_uri = "https://oauth2.googleapis.com/token");

// A Google error answer: {"error": {"code", "message", "errors": [{"reason", ...}], "status"}}.
web::Response google_error(int status, std::string_view message, std::string_view reason,
                           std::string_view status_text);

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string root_url() const;  // "http://127.0.0.1:PORT"

  // Adds or replaces a route; the handler runs on the server's worker threads.
  void route(std::string_view method, std::string_view pattern, web::Handler handler);
  // Serves media uploads on `path` for `method` (multipart, media, resumable) and the PUTs
  // of resumable sessions; each completed upload answers {"id", "name", "mimeType", "size"}.
  void serve_uploads(std::string_view method, std::string_view path);
  // Resumable sessions acknowledge at most this many bytes of each chunk (0: all).
  void set_resumable_ack_limit(std::size_t bytes);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::vector<RecordedUpload> uploads() const;

  // OAuth stand-in. POST /token serves authorization_code, refresh_token and jwt-bearer
  // grants; POST /revoke records the revoked token. Tokens belong to the account `email`
  // given with their code or refresh token.
  void set_client(std::string client_id, std::string client_secret);
  void add_authorization_code(std::string code, std::string redirect_uri, std::string refresh_token,
                              std::string email = "user@example.com");
  void add_refresh_token(std::string refresh_token, std::string email = "user@example.com");
  // expires_in of issued tokens; nothing: answers carry no expires_in.
  void set_token_lifetime(std::optional<int> seconds);
  // Runs with the form of each POST /token before it is answered, outside the fake's lock
  // (a test may block in it).
  void set_token_hook(std::function<void(const web::Params& form)> hook);
  // GET /oauth2/v2/userinfo: the account of the bearer token, or 401.
  void serve_userinfo();
  // PEM public key the jwt-bearer assertions must be signed with.
  void set_service_account_key(std::string public_key_pem, std::string audience);
  std::string issue_access_token(
      std::string email = "user@example.com");  // a token check_bearer accepts
  void revoke_all_access_tokens();
  std::vector<std::string> revoked_tokens() const;
  // Claims of the last accepted jwt-bearer assertion.
  boost::json::object last_assertion_claims() const;
  // A 401 Google answer unless the request carries a bearer token issued here.
  std::optional<web::Response> check_bearer(const web::Request& request) const;

 private:
  web::Response token_endpoint(const web::Request& request);
  web::Response upload_endpoint(const web::Request& request);
  web::Response resumable_chunk(const web::Request& request);

  struct Session {
    RecordedUpload upload;
    std::size_t expected_offset = 0;
  };

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedUpload> uploads_;
  std::map<std::string, Session> sessions_;
  std::size_t ack_limit_ = 0;
  std::string client_id_ = "fake-client-id";
  std::string client_secret_ = "fake-client-secret";
  struct Code {
    std::string redirect_uri;
    std::string refresh_token;
    std::string email;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> account e-mail
  std::map<std::string, std::string> access_tokens_;   // token -> account e-mail
  std::optional<int> token_lifetime_ = 3599;
  std::function<void(const web::Params&)> token_hook_;
  std::vector<std::string> revoked_;
  std::string sa_public_key_;
  std::string sa_audience_;
  boost::json::object last_claims_;
  int counter_ = 0;
};

}  // namespace kivo::testing
