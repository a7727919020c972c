#include "tests/support/fake_larmo/fake_larmo.h"

#include "platform/http_client/encoding.h"

namespace kivo::testing {

namespace json = boost::json;

std::optional<std::string> LarmoRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (web::iequals(n, name)) found = v;
  }
  return found;
}

web::Params LarmoRequest::form() const { return web::parse_urlencoded(body); }

std::optional<std::string> LarmoRequest::form_value(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : form()) {
    if (n == name) found = v;
  }
  return found;
}

web::Response larmo_error(int status, std::string_view message) {
  return web::json_response(status, {{"message", message}});
}

FakeLarmo::FakeLarmo(std::string api_version)
    : api_version_(std::move(api_version)), app_(std::make_shared<web::App>()) {
  app_->before([this](web::Request& request) -> std::optional<web::Response> {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.headers, request.body});
    return std::nullopt;
  });
  app_->route("POST", "/oauth/token", [this](web::Request& r) { return token_endpoint(r); });
  app_->route("GET", "/" + api_version_ + "/users/me",
              [this](web::Request& r) { return users_me(r); });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

FakeLarmo::~FakeLarmo() { server_->stop(); }

std::string FakeLarmo::root_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeLarmo::route(std::string_view method, std::string_view pattern, web::Handler handler) {
  app_->route(method, pattern, std::move(handler));
}

void FakeLarmo::set_user(const std::string& email, json::object user) {
  std::lock_guard lock(mutex_);
  users_[email] = std::move(user);
}

void FakeLarmo::add_authorization_code(std::string code, std::string redirect_uri,
                                       std::string tenant, std::string email) {
  std::lock_guard lock(mutex_);
  codes_[std::move(code)] = {std::move(tenant), std::move(email), std::move(redirect_uri)};
}

void FakeLarmo::add_refresh_token(std::string refresh_token, std::string tenant, std::string email,
                                  bool expired) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[std::move(refresh_token)] = {std::move(tenant), std::move(email), {}, expired};
}

std::string FakeLarmo::issue_access_token(const std::string& tenant, const std::string& email) {
  std::lock_guard lock(mutex_);
  const std::string token = "at-" + std::to_string(++counter_);
  access_tokens_[token] = {tenant, email, {}};
  return token;
}

void FakeLarmo::set_extra_token_members(json::object members) {
  std::lock_guard lock(mutex_);
  extra_members_ = std::move(members);
}

std::vector<LarmoRequest> FakeLarmo::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<LarmoRequest> FakeLarmo::requests_to(std::string_view path) const {
  std::vector<LarmoRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

json::object FakeLarmo::issue_tokens(const std::string& tenant, const std::string& email) {
  const int n = ++counter_;
  const std::string access = "at-" + std::to_string(n);
  const std::string refresh = "rt-" + std::to_string(n);
  access_tokens_[access] = {tenant, email, {}};
  refresh_tokens_[refresh] = {tenant, email, {}};
  json::object answer{{"access_token", access},
                      {"refresh_token", refresh},
                      {"token_type", "Bearer"},
                      {"expires_in", 3600},
                      {"scope", "all,profile"}};
  for (const auto& [k, v] : extra_members_) answer[k] = v;
  return answer;
}

web::Response FakeLarmo::token_endpoint(const web::Request& request) {
  if (request.header("Authorization") != kivo::http::basic_auth_header(CLIENT_ID, CLIENT_SECRET)) {
    return larmo_error(401, "Invalid client credentials");
  }
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    return larmo_error(415, "Unsupported content type");
  }
  const auto tenant = request.header("Tenant").value_or("");
  std::map<std::string, std::string> form;
  for (const auto& [k, v] : request.form()) form[k] = v;

  std::lock_guard lock(mutex_);
  if (form["grant_type"] == "authorization_code") {
    const auto it = codes_.find(form["code"]);
    if (it == codes_.end() || it->second.redirect_uri != form["redirect_uri"] ||
        it->second.tenant != tenant) {
      return larmo_error(400, "invalid_grant");
    }
    const Grant grant = it->second;
    codes_.erase(it);
    return web::json_response(200, issue_tokens(grant.tenant, grant.email));
  }
  if (form["grant_type"] == "refresh_token") {
    const auto it = refresh_tokens_.find(form["refresh_token"]);
    if (it == refresh_tokens_.end() || it->second.tenant != tenant)
      return larmo_error(400, "invalid_grant");
    if (it->second.expired) return larmo_error(401, "JWT Expired");
    const Grant grant = it->second;
    refresh_tokens_.erase(it);  // refresh tokens rotate
    return web::json_response(200, issue_tokens(grant.tenant, grant.email));
  }
  return larmo_error(400, "unsupported_grant_type");
}

web::Response FakeLarmo::users_me(const web::Request& request) {
  const auto authorization = request.header("Authorization").value_or("");
  std::lock_guard lock(mutex_);
  const auto it = authorization.starts_with("Bearer ")
                      ? access_tokens_.find(authorization.substr(7))
                      : access_tokens_.end();
  if (it == access_tokens_.end()) return larmo_error(401, "Invalid Bearer token");
  if (!it->second.tenant.empty() && request.header("Tenant") != it->second.tenant)
    return larmo_error(403, "Forbidden");
  const auto user = users_.find(it->second.email);
  if (user != users_.end()) return web::json_response(200, user->second);
  return web::json_response(200, {{"id", "u-1"},
                                  {"email", it->second.email},
                                  {"username", "someone"},
                                  {"roles", json::array{}}});
}

}  // namespace kivo::testing
