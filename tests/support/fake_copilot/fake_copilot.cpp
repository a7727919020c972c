/*
 * Serves GitHub-shaped seat listing, assignment and cancellation for a test from a real loopback
 * server. Each request first meets a hook that records it and may answer it with a canned
 * response; otherwise the handler checks headers, organization and token, then reads or changes
 * that organization's seat set. Tests seed and inspect the same maps from their own thread, so one
 * mutex guards them all.
 */
#include "tests/support/fake_copilot/fake_copilot.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

namespace kivo::testing {
namespace {

namespace json = boost::json;

web::Response github_error(int status, std::string_view message) {
  return web::json_response(
      status, json::object{{"message", message},
                           {"documentation_url", "https://docs.github.invalid/rest"}});
}

}  // namespace

std::optional<std::string> CopilotRequest::header(std::string_view name) const {
  // Keeps scanning after a match, so a header sent twice yields its last value; header_count tells
  // the two cases apart.
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (web::iequals(n, name)) found = v;
  }
  return found;
}

std::size_t CopilotRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& header : headers) n += web::iequals(header.first, name) ? 1 : 0;
  return n;
}

FakeCopilot::FakeCopilot() : app_(std::make_shared<web::App>()) {
  const auto handler = [this](web::Request& request) { return handle(request); };
  app_->route({"POST", "DELETE"}, "/orgs/{org}/copilot/billing/selected_users", handler);
  app_->route("GET", "/orgs/{org}/copilot/billing/seats", handler);
  app_->before([this](web::Request& request) -> std::optional<web::Response> {
    CopilotRequest r{request.method,    request.path,    request.target,
                     request.raw_query, request.headers, request.body};
    // This lock ends when the hook returns, before handle takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    const auto canned = canned_.find(request.path);
    if (canned == canned_.end()) return std::nullopt;
    web::Response response =
        web::raw_response(canned->second.status, canned->second.body, "application/json");
    // Erased only after the response is built, since the iterator points at the stored status and
    // body. The entry therefore serves one request, whatever its method.
    canned_.erase(canned);
    return response;
  });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so base_url has to ask the running server for it.
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// Stops serving first: the mutex and maps are declared after server_ and would be destroyed before
// it, while the handlers still use them through this.
FakeCopilot::~FakeCopilot() { server_->stop(); }

std::string FakeCopilot::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeCopilot::add_organization(std::string organization, std::string token,
                                   std::vector<std::string> users) {
  std::lock_guard lock(mutex_);
  // Adding an organization again replaces its token and seats; repeated users collapse in the set.
  orgs_[std::move(organization)] = Org{std::move(token), {users.begin(), users.end()}};
}

std::set<std::string> FakeCopilot::seats(const std::string& organization) const {
  std::lock_guard lock(mutex_);
  const auto it = orgs_.find(organization);
  return it == orgs_.end() ? std::set<std::string>{} : it->second.seats;
}

void FakeCopilot::answer_next(std::string path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Holds one answer per path: a second call before the first is used replaces it.
  canned_[std::move(path)] = Canned{status, std::move(body)};
}

std::vector<CopilotRequest> FakeCopilot::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

web::Response FakeCopilot::handle(const web::Request& request) {
  if (request.header("Accept") != "application/vnd.github+json")
    return github_error(415, "Unsupported 'Accept' header");
  if (request.header("X-GitHub-Api-Version") != "2022-11-28")
    return github_error(400, "Invalid API version");
  const std::string& organization = request.path_params.at("org");
  std::lock_guard lock(mutex_);
  const auto org = orgs_.find(organization);
  // An unknown organization gives 404 before the token is looked at, because the expected token is
  // stored with the organization.
  if (org == orgs_.end()) return github_error(404, "Not Found");
  if (request.header("Authorization") != "Bearer " + org->second.token)
    return github_error(401, "Bad credentials");
  std::set<std::string>& seats = org->second.seats;

  if (request.method == "GET") {
    json::array assignments;
    for (const auto& login : seats) {
      assignments.push_back(
          json::object{{"assignee", json::object{{"login", login}, {"type", "User"}}},
                       {"pending_cancellation_date", nullptr},
                       {"created_at", "2024-05-01T09:30:00Z"}});
    }
    return web::json_response(
        200, json::object{{"total_seats", seats.size()}, {"seats", std::move(assignments)}});
  }

  // With an error code the parse does not throw; malformed JSON leaves names null and ends in the
  // 422 below.
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  const json::value* names =
      !ec && body.is_object() ? body.as_object().if_contains("selected_usernames") : nullptr;
  if (request.header("Content-Type") != "application/json" || !names || !names->is_array()) {
    return github_error(422, "Invalid request: selected_usernames is required");
  }
  std::size_t changed = 0;
  for (const auto& name : names->as_array()) {
    if (!name.is_string())
      return github_error(422, "Invalid request: selected_usernames must be strings");
    const std::string login(name.get_string());
    // Counts real changes only: with seats {ana}, a POST of [ana, bob, bob] adds 1, and a DELETE
    // of an unknown login adds 0.
    changed += request.method == "POST" ? (seats.insert(login).second ? 1 : 0) : seats.erase(login);
  }
  if (request.method == "POST")
    return web::json_response(201, json::object{{"seats_created", changed}});
  return web::json_response(200, json::object{{"seats_cancelled", changed}});
}

}  // namespace kivo::testing
