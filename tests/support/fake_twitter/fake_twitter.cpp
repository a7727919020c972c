#include "tests/support/fake_twitter/fake_twitter.h"

#include <openssl/sha.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"
#include "platform/fiber/fiber.h"
#include "platform/http_client/encoding.h"

namespace kivo::testing {

namespace json = boost::json;

namespace {

// Twitter's description of the operations the plugin calls, read once per process.
const json::object& api_description() {
  static const json::object description = [] {
    const std::string command = "node " KIVO_SOURCE_DIR "/tests/node/twitter/describe_api.mjs";
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run node");
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    boost::system::error_code ec;
    json::value parsed = json::parse(output, ec);
    if (ec || !parsed.is_object())
      throw std::runtime_error("describe_api.mjs answered: " + output.substr(0, 300));
    return parsed.get_object();
  }();
  return description;
}

web::Response problem(int status, std::string_view title, std::string_view detail,
                      std::string_view type = "about:blank") {
  return web::json_response(
      status,
      json::object{{"title", title}, {"detail", detail}, {"type", type}, {"status", status}});
}

web::Response invalid_request(const std::string& name, const std::string& value,
                              const std::string& message) {
  return web::json_response(
      400, json::object{{"errors", json::array{json::object{
                                       {"parameters", json::object{{name, json::array{value}}}},
                                       {"message", message}}}},
                        {"title", "Invalid Request"},
                        {"detail", "One or more parameters to your request was invalid."},
                        {"type", "https://api.twitter.com/2/problems/invalid-request"}});
}

web::Response oauth_error(std::string_view error, std::string_view description) {
  return web::json_response(400, {{"error", error}, {"error_description", description}});
}

std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return kivo::codec::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> names_of(const web::Params& params) {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) out.push_back(k);
  return out;
}

std::string with_query(const std::string& url, const kivo::http::Params& params) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kivo::http::build_query(params);
}

}  // namespace

std::optional<std::string> TwitterRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (web::iequals(n, name)) found = v;
  }
  return found;
}

web::Params TwitterRequest::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? web::Params{} : web::parse_urlencoded(target.substr(q + 1));
}

std::optional<std::string> TwitterRequest::query_value(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : query()) {
    if (n == name) found = v;
  }
  return found;
}

web::Params TwitterRequest::form() const { return web::parse_urlencoded(body); }

FakeTwitter::FakeTwitter() : app_(std::make_shared<web::App>()) {
  api_description();  // fails early when the description cannot be read
  search_answer_ = {{"meta", json::object{{"result_count", 0}}}};
  app_->before([this](web::Request& request) -> std::optional<web::Response> {
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {request.method, request.target, request.path, request.headers, request.body});
    return std::nullopt;
  });
  app_->route("GET", "/i/oauth2/authorize", [this](web::Request& r) { return authorize(r); });
  app_->route("POST", "/2/oauth2/token", [this](web::Request& r) { return token(r); });
  app_->route("POST", "/2/oauth2/revoke", [this](web::Request& r) { return revoke(r); });
  for (const auto& [path_template, params] : api_description()) {
    const std::string t(path_template);
    app_->route("GET", t, [this, t](web::Request& r) { return api(r, t); });
  }
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

FakeTwitter::~FakeTwitter() { server_->stop(); }

std::string FakeTwitter::root_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeTwitter::set_consenting_user(std::string username) {
  std::lock_guard lock(mutex_);
  consenting_user_ = std::move(username);
}

void FakeTwitter::refuse_consent(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_consent_ = refuse;
}

void FakeTwitter::add_user(json::object user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

void FakeTwitter::add_tweet(json::object tweet) {
  std::lock_guard lock(mutex_);
  const std::string id(tweet.at("id").as_string());
  tweets_[id] = std::move(tweet);
}

void FakeTwitter::set_search_answer(json::object answer) {
  std::lock_guard lock(mutex_);
  search_answer_ = std::move(answer);
}

void FakeTwitter::fail(std::string path, int status, json::object body) {
  std::lock_guard lock(mutex_);
  failures_[std::move(path)] = {status, std::move(body)};
}

void FakeTwitter::fail_next_token(int status, std::string body) {
  std::lock_guard lock(mutex_);
  next_token_failure_ = {status, std::move(body)};
}

void FakeTwitter::set_revoke_status(int status) {
  std::lock_guard lock(mutex_);
  revoke_status_ = status;
}

void FakeTwitter::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  refresh_delay_ = delay;
}

void FakeTwitter::set_api_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  api_delay_ = delay;
}

void FakeTwitter::on_token_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  token_hook_ = std::move(hook);
}

void FakeTwitter::omit_from_refresh(std::vector<std::string> members) {
  std::lock_guard lock(mutex_);
  omitted_refresh_members_ = std::move(members);
}

json::object FakeTwitter::issue_tokens(const std::string& username) {
  std::lock_guard lock(mutex_);
  return issue_tokens_locked(username, "tweet.read users.read offline.access");
}

bool FakeTwitter::refresh_token_live(const std::string& refresh_token) const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_.contains(refresh_token);
}

bool FakeTwitter::access_token_live(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  return access_tokens_.contains(access_token);
}

std::vector<TwitterRequest> FakeTwitter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TwitterRequest> FakeTwitter::requests_to(std::string_view path) const {
  std::vector<TwitterRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeTwitter::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

json::object FakeTwitter::issue_tokens_locked(const std::string& username,
                                              const std::string& scope) {
  const int n = ++counter_;
  const std::string access = "at-" + std::to_string(n);
  const std::string refresh = "rt-" + std::to_string(n);
  access_tokens_[access] = {username, scope, {}, {}};
  refresh_tokens_[refresh] = {username, scope, {}, {}};
  // Twitter's own member order.
  return {{"token_type", "bearer"},
          {"expires_in", EXPIRES_IN},
          {"access_token", access},
          {"scope", scope},
          {"refresh_token", refresh}};
}

web::Response FakeTwitter::authorize(const web::Request& request) {
  const auto params = request.query();
  static const std::vector<std::string> ORDER = {
      "response_type", "client_id",      "redirect_uri",         "scope",
      "state",         "code_challenge", "code_challenge_method"};
  std::map<std::string, std::string> p(params.begin(), params.end());
  std::string fault;
  if (names_of(params) != ORDER)
    fault = "parameters are not the seven expected, in order";
  else if (p["response_type"] != "code")
    fault = "response_type is not code";
  else if (p["client_id"] != CLIENT_ID)
    fault = "unknown client_id";
  else if (p["code_challenge_method"] != "S256")
    fault = "code_challenge_method is not S256";
  else if (p["code_challenge"].size() != 43)
    fault = "code_challenge is not 43 characters";
  std::lock_guard lock(mutex_);
  if (!fault.empty()) {
    violations_.push_back("GET /i/oauth2/authorize: " + fault);
    return web::text_response(400, "Something went wrong: " + fault);
  }
  if (refuse_consent_) {
    return web::redirect(
        with_query(p["redirect_uri"], {{"error", "access_denied"}, {"state", p["state"]}}), 302);
  }
  const std::string code = "code-" + std::to_string(++counter_);
  codes_[code] = {consenting_user_, p["scope"], p["code_challenge"], p["redirect_uri"]};
  return web::redirect(with_query(p["redirect_uri"], {{"state", p["state"]}, {"code", code}}), 302);
}

web::Response FakeTwitter::token(const web::Request& request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = token_hook_;
  }
  if (hook) hook();
  if (request.header("Authorization") != kivo::http::basic_auth_header(CLIENT_ID, CLIENT_SECRET))
    return web::json_response(401, {{"error", "unauthorized_client"},
                                    {"error_description", "Missing valid authorization header"}});
  if (request.header("Content-Type") != "application/x-www-form-urlencoded")
    return oauth_error("invalid_request", "Content-Type must be application/x-www-form-urlencoded");
  const auto form = web::parse_urlencoded(request.body);
  std::map<std::string, std::string> f(form.begin(), form.end());
  std::chrono::milliseconds delay{0};
  json::object answer;
  {
    std::lock_guard lock(mutex_);
    if (next_token_failure_) {
      const auto [status, body] = *next_token_failure_;
      next_token_failure_.reset();
      return web::text_response(status, body, "application/json");
    }
    if (f["grant_type"] == "authorization_code") {
      if (names_of(form) !=
          std::vector<std::string>{"code", "grant_type", "code_verifier", "redirect_uri"}) {
        violations_.push_back("POST /2/oauth2/token: authorization_code form fields out of order");
        return oauth_error("invalid_request", "Unexpected form fields");
      }
      const auto it = codes_.find(f["code"]);
      if (it == codes_.end())
        return oauth_error("invalid_request",
                           "Value passed for the authorization code was invalid.");
      const Grant grant = it->second;
      codes_.erase(it);  // one use, also when what follows fails
      if (grant.redirect_uri != f["redirect_uri"])
        return oauth_error("invalid_request", "redirect_uri does not match the authorization");
      if (challenge_of(f["code_verifier"]) != grant.code_challenge)
        return oauth_error("invalid_request", "code_verifier does not match the code_challenge");
      return web::json_response(200, issue_tokens_locked(grant.username, grant.scope));
    }
    if (f["grant_type"] != "refresh_token")
      return oauth_error("unsupported_grant_type", "Unsupported grant type");
    if (names_of(form) != std::vector<std::string>{"grant_type", "refresh_token"}) {
      violations_.push_back("POST /2/oauth2/token: refresh_token form fields out of order");
      return oauth_error("invalid_request", "Unexpected form fields");
    }
    const auto it = refresh_tokens_.find(f["refresh_token"]);
    if (it == refresh_tokens_.end())
      return oauth_error("invalid_request", "Value passed for the token was invalid.");
    const Grant grant = it->second;
    refresh_tokens_.erase(it);  // refresh tokens rotate
    answer = issue_tokens_locked(grant.username, grant.scope);
    for (const auto& member : omitted_refresh_members_) answer.erase(member);
    delay = refresh_delay_;
  }
  kivo::fiber::sleep_for(delay);
  return web::json_response(200, answer);
}

web::Response FakeTwitter::revoke(const web::Request& request) {
  if (request.header("Authorization") != kivo::http::basic_auth_header(CLIENT_ID, CLIENT_SECRET))
    return web::json_response(401, {{"error", "unauthorized_client"}});
  const auto form = web::parse_urlencoded(request.body);
  std::lock_guard lock(mutex_);
  if (names_of(form) != std::vector<std::string>{"token", "token_type_hint"}) {
    violations_.push_back("POST /2/oauth2/revoke: form fields are not token, token_type_hint");
    return oauth_error("invalid_request", "Unexpected form fields");
  }
  const std::string& token = form[0].second;
  if (form[1].second == "access_token") access_tokens_.erase(token);
  if (form[1].second == "refresh_token") refresh_tokens_.erase(token);
  if (revoke_status_ != 200) return problem(revoke_status_, "Service Unavailable", "Try later");
  return web::json_response(200, {{"revoked", true}});
}

web::Response FakeTwitter::api(const web::Request& request, const std::string& path_template) {
  const auto authorization = request.header("Authorization").value_or("");
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = api_delay_;
  }
  kivo::fiber::sleep_for(delay);
  std::lock_guard lock(mutex_);
  const auto token = authorization.starts_with("Bearer ")
                         ? access_tokens_.find(authorization.substr(7))
                         : access_tokens_.end();
  if (token == access_tokens_.end()) return problem(401, "Unauthorized", "Unauthorized");

  // The published description: names, required ones, list values.
  const auto& declared = api_description().at(path_template).as_object();
  const auto query = request.query();
  std::set<std::string> seen;
  const auto refuse = [&](const std::string& name, const std::string& value,
                          const std::string& message) {
    violations_.push_back("GET " + path_template + ": " + message);
    return invalid_request(name, value, message);
  };
  for (const auto& [name, value] : query) {
    if (!seen.insert(name).second) return refuse(name, value, "Duplicate parameter [" + name + "]");
    const auto* spec = declared.if_contains(name);
    if (spec == nullptr)
      return refuse(name, value, "The query parameter [" + name + "] is not one of the declared");
    const auto& s = spec->as_object();
    const auto items = s.at("list").as_bool() ? split_commas(value) : std::vector{value};
    for (const auto& item : items) {
      if (item.empty()) return refuse(name, value, "The `" + name + "` parameter is empty");
      if (s.at("type") == "integer" && item.find_first_not_of("0123456789") != std::string::npos)
        return refuse(name, value, "The `" + name + "` parameter is not an integer");
      if (const auto& values = s.at("values"); values.is_array()) {
        bool known = false;
        for (const auto& v : values.as_array()) known = known || v.as_string() == item;
        if (!known)
          return refuse(
              name, value,
              "The `" + name + "` query parameter value [" + item + "] is not one of the declared");
      }
    }
  }
  for (const auto& [name, spec] : declared) {
    if (spec.as_object().at("required").as_bool() && !seen.contains(std::string(name)))
      return refuse(std::string(name), "",
                    "The `" + std::string(name) + "` query parameter can not be empty");
  }
  if (path_template == "/2/tweets/search/recent") {
    const auto max = request.query_param("max_results");
    if (max && (std::stoll(*max) < 10 || std::stoll(*max) > 100))
      return refuse("max_results", *max, "The `max_results` query parameter value is out of range");
  }

  if (const auto failure = failures_.find(request.path); failure != failures_.end())
    return web::json_response(failure->second.first, failure->second.second);

  const auto find_user = [&](std::string_view key,
                             const std::string& value) -> const json::object* {
    for (const auto& user : users_) {
      if (user.at(key).as_string() == value) return &user;
    }
    return nullptr;
  };
  const auto not_found = [](std::string_view resource, std::string_view parameter,
                            const std::string& value) {
    return json::object{{"value", value},
                        {"detail", "Could not find " + std::string(resource) + " with " +
                                       std::string(parameter) + ": [" + value + "]."},
                        {"title", "Not Found Error"},
                        {"resource_type", resource},
                        {"parameter", parameter},
                        {"resource_id", value},
                        {"type", "https://api.twitter.com/2/problems/resource-not-found"}};
  };
  // Several items: {"data": found} and {"errors": missing}, each only when not empty.
  const auto collection = [](json::array found, json::array missing) {
    json::object out;
    if (!found.empty()) out["data"] = std::move(found);
    if (!missing.empty()) out["errors"] = std::move(missing);
    return web::json_response(200, out);
  };

  if (path_template == "/2/tweets/search/recent") return web::json_response(200, search_answer_);
  if (path_template == "/2/users/me") {
    const auto* user = find_user("username", token->second.username);
    json::object me = user ? *user
                           : json::object{{"id", "1"},
                                          {"name", token->second.username},
                                          {"username", token->second.username}};
    return web::json_response(200, {{"data", me}});
  }
  if (path_template == "/2/tweets") {
    json::array found, missing;
    for (const auto& id : split_commas(*request.query_param("ids"))) {
      const auto it = tweets_.find(id);
      if (it != tweets_.end())
        found.push_back(it->second);
      else
        missing.push_back(not_found("tweet", "ids", id));
    }
    return collection(std::move(found), std::move(missing));
  }
  if (path_template == "/2/users" || path_template == "/2/users/by") {
    const bool by_name = path_template == "/2/users/by";
    json::array found, missing;
    for (const auto& v : split_commas(*request.query_param(by_name ? "usernames" : "ids"))) {
      const auto* user = find_user(by_name ? "username" : "id", v);
      if (user)
        found.push_back(*user);
      else
        missing.push_back(not_found("user", by_name ? "usernames" : "ids", v));
    }
    return collection(std::move(found), std::move(missing));
  }
  const bool by_name = path_template == "/2/users/by/username/{username}";
  const std::string value = request.path_params.at(by_name ? "username" : "id");
  if (const auto* user = find_user(by_name ? "username" : "id", value))
    return web::json_response(200, {{"data", *user}});
  return web::json_response(
      200, {{"errors", json::array{not_found("user", by_name ? "username" : "id", value)}}});
}

}  // namespace kivo::testing
