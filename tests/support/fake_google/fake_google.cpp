#include "tests/support/fake_google/fake_google.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"
#include "platform/google_api/service_account.h"

namespace kivo::testing {
namespace {

// Header names compare without regard to case. The loop does not stop at the first match, so the
// last of repeated headers wins, as in query_param.
std::optional<std::string> find_header(const web::Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (web::iequals(n, name)) found = v;
  }
  return found;
}

// Callers can pass braced name/value pairs, which boost::json turns into an object. Empty braces
// would become null, so an empty answer passes boost::json::object{} instead.
web::Response json(int status, const boost::json::value& body) {
  return web::json_response(status, body);
}

web::Response oauth_error(int status, std::string_view error, std::string_view description) {
  return json(status, {{"error", error}, {"error_description", description}});
}

// Cuts at the next ';' before stripping quotes, so that a closing quote is the last character when
// it is tested. For `multipart/related; boundary="b1"; type=x` the steps give `"b1"; type=x`, then
// `"b1"`, then `b1`. A missing or empty boundary throws std::invalid_argument.
std::string boundary_of(std::string_view content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) throw std::invalid_argument("no boundary");
  std::string_view b = content_type.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) throw std::invalid_argument("empty boundary");
  return std::string(b);
}

// The pointer from BIO_get_mem_data belongs to the BIO and the text has no terminating zero, so it
// is copied by length while the BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Takes ownership of `key` and frees it once both PEM texts are copied out, so callers can pass a
// freshly generated key directly. A null key, which is how OpenSSL reports failed generation,
// throws.
PemKeyPair pem_pair(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub.get(), key);
  PemKeyPair out{bio_text(priv.get()), bio_text(pub.get())};
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// The local static is built on the first call, and C++ makes concurrent first calls wait for it.
// Later calls return the same pair, so a key text from test_service_account_key matches the public
// key a test hands to set_service_account_key.
const PemKeyPair& test_rsa_key_pair() {
  static const PemKeyPair pair = pem_pair(EVP_RSA_gen(2048));
  return pair;
}

// Generates a new key on each call, unlike the shared RSA pair, so two calls return different
// texts.
std::string test_ec_private_key() { return pem_pair(EVP_EC_gen("P-256")).private_pem; }

std::string test_service_account_key(std::string_view token_uri) {
  return boost::json::serialize(
      boost::json::object{{"type", "service_account"},
                          {"client_email", "robot@project.iam.gserviceaccount.com"},
                          {"private_key_id", "k1"},
                          {"private_key", test_rsa_key_pair().private_pem},
                          {"token_uri", token_uri}});
}

// Returns false for a PEM that does not parse, a key that is not RSA, or a signature that does not
// match. `signature` is the raw bytes, so a JWT signature must be base64-decoded first.
bool verify_rs256(std::string_view public_pem, std::string_view data, std::string_view signature) {
  // The BIO reads `public_pem` in place without copying it, so the text must stay alive until the
  // key has been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The key type is checked because the same digest calls would also accept an EC key with
  // SHA-256, which is ES256 and not RS256. OpenSSL returns 0 or a negative number on failure,
  // hence the comparison with 1.
  return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// Names match exactly, case included, unlike header(). For `a=1&a=2` this returns "2", while
// query_values returns both in the order sent.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : query) {
    if (n == name) found = v;
  }
  return found;
}

std::vector<std::string> RecordedRequest::query_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : query) {
    if (n == name) out.push_back(v);
  }
  return out;
}

web::Params RecordedRequest::form() const { return web::parse_urlencoded(body); }

std::optional<std::string> RelatedPart::header(std::string_view name) const {
  return find_header(headers, name);
}

// Walks the body with `pos` kept just past a delimiter. For boundary `b`, the body `--b\r\nA:
// 1\r\n\r\nhi\r\n--b--` starts at pos 3, yields one part with header A and data `hi`, then meets
// `--` and returns. Text before the first delimiter is refused.
std::vector<RelatedPart> parse_multipart_related(std::string_view content_type,
                                                 std::string_view body) {
  const std::string delimiter = "--" + boundary_of(content_type);
  std::vector<RelatedPart> parts;
  if (!body.starts_with(delimiter))
    throw std::invalid_argument("body does not open with the boundary");
  std::size_t pos = delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") throw std::invalid_argument("bad delimiter line");
    pos += 2;
    const auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos)
      throw std::invalid_argument("part without header end");
    RelatedPart part;
    // The slice ends before the blank line, so the last header line has no line break of its own;
    // `eol` is then npos, substr takes the rest and the loop breaks. Spaces after the colon are
    // dropped, those at the end of a value are kept.
    std::string_view headers = body.substr(pos, header_end - pos);
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) throw std::invalid_argument("bad part header");
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (eol == std::string_view::npos) break;
      headers.remove_prefix(eol + 2);
    }
    const auto data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter and not to the data, so it is
    // part of the search text and is skipped with the `+ 2` below. Data that ends in its own line
    // break keeps it.
    const auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos)
      throw std::invalid_argument("part without closing boundary");
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

web::Response google_error(int status, std::string_view message, std::string_view reason,
                           std::string_view status_text) {
  // The HTTP status is repeated as `code` in the body, so clients that read either one agree. The
  // `errors` array holds a single entry whose domain is fixed.
  return json(
      status,
      {{"error",
        {{"code", status},
         {"message", message},
         {"errors",
          boost::json::array{{{"message", message}, {"domain", "global"}, {"reason", reason}}}},
         {"status", status_text}}}});
}

FakeGoogle::FakeGoogle() : app_(std::make_shared<web::App>()) {
  // The copy is built before the lock is taken, which keeps the locked section short. Returning
  // nullopt lets the request go on to its route, so requests refused later with an error are
  // recorded too.
  app_->before([this](web::Request& request) -> std::optional<web::Response> {
    RecordedRequest r{request.method,  request.path,    request.target,
                      request.query(), request.headers, request.body};
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    return std::nullopt;
  });
  app_->route("POST", "/token", [this](web::Request& r) {
    // The hook is copied under the lock and called after it is released. If it ran under the lock,
    // a hook that blocks would stall the other handlers, and one that calls a method of this
    // object would deadlock.
    std::function<void(const web::Params&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = token_hook_;
    }
    if (hook) hook(r.form());
    return token_endpoint(r);
  });
  app_->route("POST", "/revoke", [this](web::Request& r) {
    // The token is read from the query string, not from the form body. The access map is tried
    // first and the refresh map only if that erased nothing. Revoking a refresh token leaves the
    // access tokens issued from it valid, and revoking the same token twice answers 400 the second
    // time.
    const auto token = r.query_param("token");
    if (!token) return oauth_error(400, "invalid_request", "Bad Request");
    std::lock_guard lock(mutex_);
    const bool known = access_tokens_.erase(*token) > 0 || refresh_tokens_.erase(*token) > 0;
    if (!known) return oauth_error(400, "invalid_token", "Token expired or revoked");
    revoked_.push_back(*token);
    return json(200, boost::json::object{});
  });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so several fakes can run at once. The real number
  // comes from the server, which is why root_url() asks it.
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// The handlers capture `this`, so the server is stopped before the maps and the mutex they use are
// destroyed.
FakeGoogle::~FakeGoogle() { server_->stop(); }

std::string FakeGoogle::root_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeGoogle::route(std::string_view method, std::string_view pattern, web::Handler handler) {
  app_->route(method, pattern, std::move(handler));
}

// The session address handed out by upload_endpoint is this same path with an upload_id added, so
// the PUT route has to be registered on it as well.
void FakeGoogle::serve_uploads(std::string_view method, std::string_view path) {
  app_->route(method, path, [this](web::Request& r) { return upload_endpoint(r); });
  app_->route("PUT", path, [this](web::Request& r) { return resumable_chunk(r); });
}

void FakeGoogle::set_resumable_ack_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  ack_limit_ = bytes;
}

// `root` is a path and not a URL, as it is compared with the decoded request path. With root `/g`
// and prefix `/v1`, `/g/v1/x` is listed as `/v1/x`. The match is plain text, so `/g/v10` is listed
// too.
boost::json::array requests_below(const std::vector<RecordedRequest>& requests,
                                  std::string_view root, std::string_view prefix) {
  const std::string under = std::string(root) + std::string(prefix);
  boost::json::array list;
  for (const auto& r : requests) {
    if (!r.path.starts_with(under)) continue;
    const auto q = r.target.find('?');
    list.push_back({{"method", r.method},
                    {"path", r.path.substr(root.size())},
                    {"query", q == std::string::npos ? "" : r.target.substr(q + 1)},
                    {"body", r.body}});
  }
  return list;
}

std::vector<RecordedRequest> FakeGoogle::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeGoogle::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the recorded list intact. The
  // path must match exactly and is compared without its query.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedUpload> FakeGoogle::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void FakeGoogle::set_client(std::string client_id, std::string client_secret) {
  std::lock_guard lock(mutex_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
}

// The refresh token is not usable yet: token_endpoint registers it when the code is exchanged.
// Adding the same code again replaces its earlier entry.
void FakeGoogle::add_authorization_code(std::string code, std::string redirect_uri,
                                        std::string refresh_token, std::string email) {
  std::lock_guard lock(mutex_);
  codes_[std::move(code)] = {std::move(redirect_uri), std::move(refresh_token), std::move(email)};
}

void FakeGoogle::add_refresh_token(std::string refresh_token, std::string email) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[std::move(refresh_token)] = std::move(email);
}

// The number is only reported to the client. Access tokens here carry no expiry time and stay
// valid until they are revoked.
void FakeGoogle::set_token_lifetime(std::optional<int> seconds) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = seconds;
}

void FakeGoogle::set_token_hook(std::function<void(const web::Params& form)> hook) {
  std::lock_guard lock(mutex_);
  token_hook_ = std::move(hook);
}

void FakeGoogle::serve_userinfo() {
  app_->route("GET", "/oauth2/v2/userinfo", [this](web::Request& r) {
    if (auto denied = check_bearer(r)) return *denied;
    std::string email;
    {
      // check_bearer has released the lock by now, so the token may have been revoked in between
      // and is looked up again. The header is known to be present and to start with the 7
      // characters of "Bearer ".
      std::lock_guard lock(mutex_);
      const auto it = access_tokens_.find(r.header("Authorization")->substr(7));
      if (it == access_tokens_.end()) {
        return google_error(401, "Request had invalid authentication credentials.", "authError",
                            "UNAUTHENTICATED");
      }
      email = it->second;
    }
    return json(200,
                {{"id", "1" + std::to_string(std::hash<std::string>{}(email) % 1000000)},
                 {"email", email},
                 {"verified_email", true},
                 {"name", email.substr(0, email.find('@'))},
                 {"picture", "https://example.com/" + email.substr(0, email.find('@')) + ".png"}});
  });
}

void FakeGoogle::set_service_account_key(std::string public_key_pem, std::string audience) {
  std::lock_guard lock(mutex_);
  sa_public_key_ = std::move(public_key_pem);
  sa_audience_ = std::move(audience);
}

// The counter is shared with upload sessions and file ids, so numbers are unique but not
// consecutive per kind. A test should use the returned token and not guess the next one.
std::string FakeGoogle::issue_access_token(std::string email) {
  std::lock_guard lock(mutex_);
  std::string token = "ya29.fake-" + std::to_string(++counter_);
  access_tokens_[token] = std::move(email);
  return token;
}

void FakeGoogle::revoke_all_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

std::vector<std::string> FakeGoogle::revoked_tokens() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

boost::json::object FakeGoogle::last_assertion_claims() const {
  std::lock_guard lock(mutex_);
  return last_claims_;
}

// Takes the lock itself, so handlers call it before locking. The scheme must be spelled exactly
// "Bearer " with one space.
std::optional<web::Response> FakeGoogle::check_bearer(const web::Request& request) const {
  const auto auth = request.header("Authorization");
  std::lock_guard lock(mutex_);
  if (auth && auth->starts_with("Bearer ") && access_tokens_.count(auth->substr(7)) > 0)
    return std::nullopt;
  return google_error(401, "Request had invalid authentication credentials.", "authError",
                      "UNAUTHENTICATED");
}

// Checks the content type, then the client, then the grant. The content type is compared as a
// whole, so one with a charset parameter is answered with 400.
web::Response FakeGoogle::token_endpoint(const web::Request& request) {
  if (!web::iequals(request.header("Content-Type").value_or(""),
                    "application/x-www-form-urlencoded")) {
    return oauth_error(400, "invalid_request", "Expected a form body");
  }
  // The last of repeated fields wins, and a missing field reads as an empty string through
  // operator[], so the checks below need no separate test for absence.
  std::map<std::string, std::string> form;
  for (auto& [k, v] : request.form()) form[k] = v;
  const std::string grant = form["grant_type"];
  // Runs with the lock already held, which is why it creates the token itself: calling
  // issue_access_token would lock the mutex a second time and deadlock.
  auto issue = [&](std::optional<std::string> refresh, std::string email) {
    boost::json::object answer{{"access_token", ""}, {"token_type", "Bearer"}};
    if (token_lifetime_) answer["expires_in"] = *token_lifetime_;
    std::string token = "ya29.fake-" + std::to_string(++counter_);
    access_tokens_[token] = std::move(email);
    answer["access_token"] = token;
    if (refresh) answer["refresh_token"] = *refresh;
    answer["scope"] = "openid https://www.googleapis.com/auth/userinfo.email";
    return json(200, answer);
  };
  std::lock_guard lock(mutex_);
  // The jwt-bearer grant is left out because the signature of its assertion identifies the caller,
  // and no client id or secret is sent with it.
  if (grant == "authorization_code" || grant == "refresh_token") {
    if (form["client_id"] != client_id_ || form["client_secret"] != client_secret_) {
      return oauth_error(401, "invalid_client", "The OAuth client was not found.");
    }
  }
  if (grant == "authorization_code") {
    const auto it = codes_.find(form["code"]);
    if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
    // A wrong redirect address is refused before the code is erased, so the client can retry with
    // the right one. After a successful exchange the code is gone and a second use gives
    // invalid_grant.
    if (it->second.redirect_uri != form["redirect_uri"])
      return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
    // Copied because erasing the entry destroys what `it` points to.
    const Code code = it->second;
    codes_.erase(it);
    refresh_tokens_[code.refresh_token] = code.email;
    return issue(code.refresh_token, code.email);
  }
  if (grant == "refresh_token") {
    const auto it = refresh_tokens_.find(form["refresh_token"]);
    if (it == refresh_tokens_.end()) {
      return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
    }
    // No new refresh token is returned; the old one stays valid and can be used again.
    return issue(std::nullopt, it->second);
  }
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    const std::string& assertion = form["assertion"];
    // Splits header.payload.signature. For `aa.bb.cc` the dots are at 2 and 5, so the signed text
    // is `aa.bb`, the payload `bb` and the signature `cc`. Without a public key from
    // set_service_account_key each assertion is refused.
    const auto first = assertion.find('.');
    const auto second = assertion.find('.', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos || sa_public_key_.empty()) {
      return oauth_error(400, "invalid_grant", "Invalid JWT.");
    }
    try {
      const auto signature = kivo::codec::base64_decode(assertion.substr(second + 1)).value();
      // The signature covers the encoded text up to the second dot, so it is checked on that text
      // and not on the decoded JSON.
      if (!verify_rs256(sa_public_key_, assertion.substr(0, second), signature)) {
        return oauth_error(400, "invalid_grant", "Invalid JWT Signature.");
      }
      auto claims = boost::json::parse(
          kivo::codec::base64_decode(assertion.substr(first + 1, second - first - 1)).value());
      // A missing `aud` reads as null and an array is not equal to a string, so both are refused.
      // The claims are stored after this check, which keeps refused assertions out of
      // last_assertion_claims().
      if (!claims.is_object() || claims.as_object()["aud"] != boost::json::value(sa_audience_)) {
        return oauth_error(400, "invalid_grant", "Invalid JWT audience.");
      }
      last_claims_ = claims.as_object();
    } catch (const std::exception&) {
      return oauth_error(400, "invalid_grant", "Invalid JWT.");
    }
    // `sub` names the user a service account acts for, so it decides the token's account when
    // present; otherwise the account is the issuer.
    return issue(std::nullopt, last_claims_.contains("sub")
                                   ? std::string(last_claims_["sub"].as_string())
                                   : std::string(last_claims_["iss"].as_string()));
  }
  return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
}

// A multipart or media upload is complete after one request and is recorded at once. A resumable
// one only opens a session here and reaches uploads_ through resumable_chunk.
web::Response FakeGoogle::upload_endpoint(const web::Request& request) {
  if (auto denied = check_bearer(request)) return *denied;
  const std::string type = request.query_param("uploadType").value_or("");
  RecordedUpload upload;
  upload.upload_type = type;
  upload.path = request.path;
  auto parse_metadata = [](std::string_view text) {
    if (text.empty()) return boost::json::object{};
    auto v = boost::json::parse(text);
    return v.as_object();
  };
  const std::string content_type = request.header("Content-Type").value_or("");
  if (type == "multipart") {
    const auto parts = parse_multipart_related(content_type, request.body);
    // The first part is the JSON metadata and the second the media, so their order matters.
    if (parts.size() != 2)
      return google_error(400, "Expected two parts", "badContent", "INVALID_ARGUMENT");
    upload.metadata = parse_metadata(parts[0].data);
    upload.media_type = parts[1].header("Content-Type").value_or("");
    upload.content = parts[1].data;
  } else if (type == "media") {
    upload.media_type = content_type;
    upload.content = request.body;
  } else if (type == "resumable") {
    upload.metadata = parse_metadata(request.body);
    upload.media_type = request.header("X-Upload-Content-Type").value_or("");
    // The request body held just the metadata; content starts empty at offset 0. The client learns
    // the session from the Location header alone, so the body is cleared. root_url() takes no lock
    // and may be called here.
    std::lock_guard lock(mutex_);
    const std::string id = "session-" + std::to_string(++counter_);
    sessions_[id] = Session{std::move(upload), 0};
    web::Response response = json(200, boost::json::object{});
    response.body.clear();
    response.set_header("Location",
                        root_url() + request.path + "?uploadType=resumable&upload_id=" + id);
    return response;
  } else {
    return google_error(400, "Invalid uploadType", "invalid", "INVALID_ARGUMENT");
  }
  std::lock_guard lock(mutex_);
  uploads_.push_back(upload);
  return json(200, {{"id", "file-" + std::to_string(++counter_)},
                    {"name", upload.metadata.contains("name") ? upload.metadata["name"]
                                                              : boost::json::value("Untitled")},
                    {"mimeType", upload.media_type},
                    {"size", std::to_string(upload.content.size())}});
}

web::Response FakeGoogle::resumable_chunk(const web::Request& request) {
  if (auto denied = check_bearer(request)) return *denied;
  const auto id = request.query_param("upload_id").value_or("");
  const std::string range = request.header("Content-Range").value_or("");
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end())
    return google_error(404, "No such upload session", "notFound", "NOT_FOUND");
  Session& s = it->second;
  // Counted before the range is checked, so refused chunks and status queries count as well.
  ++s.upload.chunk_requests;
  // "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or "bytes */TOTAL"
  if (!range.starts_with("bytes "))
    return google_error(400, "Bad Content-Range", "badRequest", "INVALID_ARGUMENT");
  const std::string range_value = range.substr(6);
  const auto slash = range_value.find('/');
  const std::string span = range_value.substr(0, slash);
  const std::string total_text = slash == std::string::npos ? "*" : range_value.substr(slash + 1);
  std::optional<std::size_t> total;
  if (total_text != "*") total = std::stoul(total_text);
  if (span != "*") {
    const auto dash = span.find('-');
    const std::size_t first = std::stoul(span.substr(0, dash));
    const std::size_t last = std::stoul(span.substr(dash + 1));
    // Chunks must follow each other without gap or overlap, and LAST is inclusive: `bytes 0-9/20`
    // needs a body of 10 bytes and an expected offset of 0.
    if (first != s.expected_offset || last - first + 1 != request.body.size()) {
      return google_error(400, "Content-Range does not match the session", "badRequest",
                          "INVALID_ARGUMENT");
    }
    // With a limit of 4, a 10-byte chunk `0-9/20` stores 4 bytes and the client must resend from
    // offset 4. A chunk that reaches the total is stored whole, so the limit does not apply to the
    // last one.
    std::size_t take = request.body.size();
    if (ack_limit_ != 0 && take > ack_limit_ && !(total && first + take == *total))
      take = ack_limit_;
    s.upload.content.append(request.body, 0, take);
    s.expected_offset += take;
  }
  if (total && s.expected_offset == *total) {
    // `s` refers to the map entry, so the upload is copied before the entry is erased. A later PUT
    // to the finished session gets 404.
    RecordedUpload done = s.upload;
    sessions_.erase(it);
    uploads_.push_back(done);
    return json(200, {{"id", "file-" + std::to_string(++counter_)},
                      {"name", done.metadata.contains("name") ? done.metadata["name"]
                                                              : boost::json::value("Untitled")},
                      {"mimeType", done.media_type},
                      {"size", std::to_string(done.content.size())}});
  }
  web::Response incomplete;
  incomplete.status = 308;
  // The range end is inclusive, so 4 stored bytes give `bytes=0-3`. With nothing stored the header
  // is left out, as there is no last byte to name and 0 - 1 would wrap around.
  if (s.expected_offset > 0)
    incomplete.set_header("Range", "bytes=0-" + std::to_string(s.expected_offset - 1));
  return incomplete;
}

}  // namespace kivo::testing
