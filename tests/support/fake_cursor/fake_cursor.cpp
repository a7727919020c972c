/*
 * Imitates two Cursor team endpoints on a loopback server and lets a test override their answers.
 * Both routes share one handler, which decodes the Basic credentials and the JSON body, records
 * the request, and only then checks the key, looks for an override and falls back to a built-in
 * answer. Keys, overrides and the request log are shared with the test's thread under one mutex.
 */
#include "tests/support/fake_cursor/fake_cursor.h"

#include <boost/json/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/web/response.h"

namespace kivo::testing {
namespace {

namespace json = boost::json;

// The user name of "Basic <base64 of user:>", or nothing when the header is not of that form.
std::optional<std::string> basic_user(const std::optional<std::string>& header) {
  if (!header || !header->starts_with("Basic ")) return std::nullopt;
  const auto decoded = kivo::codec::base64_decode(std::string_view(*header).substr(6), false);
  // The key is the user name with an empty password: "key:" gives "key", "key:pw" fails here on
  // its last character, and "a:b:" passes here but fails on the inner colon below.
  if (!decoded || decoded->empty() || decoded->back() != ':') return std::nullopt;
  const std::string user = decoded->substr(0, decoded->size() - 1);
  if (user.find(':') != std::string::npos) return std::nullopt;  // a password was sent
  return user;
}

}  // namespace

FakeCursor::FakeCursor() : app_(std::make_shared<web::App>()) {
  for (const std::string path : {"/teams/daily-usage-data", "/teams/spend"}) {
    // Captures path by value, since the loop variable is gone by the time a request arrives.
    app_->route("POST", path, [this, path](web::Request& r) { return handle(r, path); });
  }
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// Ends serving before the members that the route lambdas reach through this are destroyed.
FakeCursor::~FakeCursor() { server_->stop(); }

std::string FakeCursor::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeCursor::add_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  keys_.insert(std::move(key));
}

void FakeCursor::set_answer(const std::string& path, std::optional<web::Response> answer) {
  std::lock_guard lock(mutex_);
  // An override stays in force for every later request to the path until it is replaced, or
  // removed by passing nullopt.
  if (answer)
    answers_[path] = std::move(*answer);
  else
    answers_.erase(path);
}

std::vector<FakeCursor::Received> FakeCursor::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

web::Response FakeCursor::handle(const web::Request& request, const std::string& path) {
  Received received{request.method,
                    request.target,
                    request.header("Authorization"),
                    request.header("Content-Type"),
                    {},
                    nullptr};
  const auto user = basic_user(received.authorization);
  // A missing or malformed credential is logged as an empty key; the check below uses user itself,
  // so the two stay distinct.
  received.api_key = user.value_or("");
  boost::system::error_code ec;
  received.body = json::parse(request.body, ec);
  if (ec) received.body = nullptr;

  std::lock_guard lock(mutex_);
  // Logged before any check, so refused requests show up in requests() too.
  requests_.push_back(received);
  if (!user || !keys_.contains(*user)) return web::json_response(401, {{"error", "Unauthorized"}});
  // Overrides come after the key check, so a bad key still gets 401, but before the body check, so
  // they also answer requests without a JSON object.
  if (const auto it = answers_.find(path); it != answers_.end()) return it->second;
  if (!received.body.is_object()) return web::json_response(400, {{"error", "Invalid JSON body"}});
  if (path == "/teams/daily-usage-data") {
    const json::object& body = received.body.as_object();
    if (!body.contains("startDate") || !body.contains("endDate"))
      return web::json_response(400, {{"error", "startDate and endDate are required"}});
    return web::json_response(
        200, {{"data", json::array{{{"date", body.at("startDate")},
                                    {"isActive", true},
                                    {"totalLinesAdded", 42},
                                    {"email", received.api_key + "@team.example"}}}},
              {"period", {{"startDate", body.at("startDate")}, {"endDate", body.at("endDate")}}}});
  }
  // Only the spend path gets here, as just two routes are registered.
  return web::json_response(
      200, {{"teamMemberSpend", json::array{{{"email", received.api_key + "@team.example"},
                                             {"spendCents", 1250},
                                             {"fastPremiumRequests", 3}}}},
            {"totalMembers", 1},
            {"totalPages", 1},
            {"receivedBody", received.body}});
}

}  // namespace kivo::testing
