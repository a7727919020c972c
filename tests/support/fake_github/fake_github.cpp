#include "tests/support/fake_github/fake_github.h"
#include "platform/fiber/fiber.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/fiber/fiber.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "platform/fiber/fiber.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
namespace kivo::testing {
#include "platform/fiber/fiber.h"
namespace {
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
namespace json = boost::json;
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::mutex log_mutex;
#include "platform/fiber/fiber.h"
std::vector<GithubRequest>& request_log() {
#include "platform/fiber/fiber.h"
  static std::vector<GithubRequest> log;  // guarded by log_mutex: every request of the binary
#include "platform/fiber/fiber.h"
  return log;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::string current_test() {
#include "platform/fiber/fiber.h"
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
#include "platform/fiber/fiber.h"
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "(outside a test)";
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
// Hands a JSON input to tests/node/github/check.mjs and returns its JSON answer.
#include "platform/fiber/fiber.h"
json::value run_check(const json::object& input) {
#include "platform/fiber/fiber.h"
  static int counter = 0;
#include "platform/fiber/fiber.h"
  const auto file =
#include "platform/fiber/fiber.h"
      std::filesystem::temp_directory_path() /
#include "platform/fiber/fiber.h"
      ("kivo_github_check_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ".json");
#include "platform/fiber/fiber.h"
  std::ofstream(file) << json::serialize(input);
#include "platform/fiber/fiber.h"
  const std::string command =
#include "platform/fiber/fiber.h"
      "node " KIVO_SOURCE_DIR "/tests/node/github/check.mjs " + file.string();
#include "platform/fiber/fiber.h"
  std::string output;
#include "platform/fiber/fiber.h"
  {
#include "platform/fiber/fiber.h"
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
#include "platform/fiber/fiber.h"
    if (!pipe) throw std::runtime_error("cannot run node");
#include "platform/fiber/fiber.h"
    char buffer[4096];
#include "platform/fiber/fiber.h"
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  std::filesystem::remove(file);
#include "platform/fiber/fiber.h"
  boost::system::error_code ec;
#include "platform/fiber/fiber.h"
  json::value result = json::parse(output, ec);
#include "platform/fiber/fiber.h"
  if (ec || !result.is_array())
#include "platform/fiber/fiber.h"
    throw std::runtime_error("github check answered: " + output.substr(0, 500));
#include "platform/fiber/fiber.h"
  return result;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::vector<std::string> findings(const json::value& verdicts) {
#include "platform/fiber/fiber.h"
  std::vector<std::string> out;
#include "platform/fiber/fiber.h"
  for (const auto& v : verdicts.as_array()) {
#include "platform/fiber/fiber.h"
    if (!v.at("ok").as_bool())
#include "platform/fiber/fiber.h"
      out.push_back(std::string(v.at("name").as_string()) + ": " +
#include "platform/fiber/fiber.h"
                    std::string(v.at("error").as_string()));
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  return out;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
json::array names_of_query(const std::string& raw_query) {
#include "platform/fiber/fiber.h"
  json::array names;
#include "platform/fiber/fiber.h"
  std::size_t start = 0;
#include "platform/fiber/fiber.h"
  while (start < raw_query.size()) {
#include "platform/fiber/fiber.h"
    auto end = raw_query.find('&', start);
#include "platform/fiber/fiber.h"
    if (end == std::string::npos) end = raw_query.size();
#include "platform/fiber/fiber.h"
    const std::string pair = raw_query.substr(start, end - start);
#include "platform/fiber/fiber.h"
    if (!pair.empty()) names.emplace_back(pair.substr(0, pair.find('=')));
#include "platform/fiber/fiber.h"
    start = end + 1;
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  return names;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::optional<std::string> oauth_finding(const GithubRequest& r);
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
// Checks what every FakeGithub of this binary received, once all tests have run.
#include "platform/fiber/fiber.h"
class RecordedRequestsCheck : public ::testing::Environment {
#include "platform/fiber/fiber.h"
 public:
#include "platform/fiber/fiber.h"
  void TearDown() override {
#include "platform/fiber/fiber.h"
    std::vector<GithubRequest> log;
#include "platform/fiber/fiber.h"
    {
#include "platform/fiber/fiber.h"
      std::lock_guard lock(log_mutex);
#include "platform/fiber/fiber.h"
      log = request_log();
#include "platform/fiber/fiber.h"
    }
#include "platform/fiber/fiber.h"
    for (const std::string& finding : judge_requests(log))
#include "platform/fiber/fiber.h"
      ADD_FAILURE() << "GitHub would not take this request: " << finding;
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
};
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
const bool check_registered = [] {
#include "platform/fiber/fiber.h"
  ::testing::AddGlobalTestEnvironment(new RecordedRequestsCheck);
#include "platform/fiber/fiber.h"
  return true;
#include "platform/fiber/fiber.h"
}();
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
}  // namespace
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::optional<std::string> GithubRequest::header(std::string_view name) const {
#include "platform/fiber/fiber.h"
  std::optional<std::string> found;
#include "platform/fiber/fiber.h"
  for (const auto& [n, v] : headers)
#include "platform/fiber/fiber.h"
    if (web::iequals(n, name)) found = v;
#include "platform/fiber/fiber.h"
  return found;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
json::value GithubRequest::json() const {
#include "platform/fiber/fiber.h"
  boost::system::error_code ec;
#include "platform/fiber/fiber.h"
  json::value parsed = json::parse(body, ec);
#include "platform/fiber/fiber.h"
  return ec ? json::value(nullptr) : parsed;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
GithubReply json_reply(int status, const json::value& body, web::Headers headers) {
#include "platform/fiber/fiber.h"
  headers.emplace_back("Content-Type", "application/json");
#include "platform/fiber/fiber.h"
  return GithubReply{status, json::serialize(body), std::move(headers)};
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
FakeGithub::FakeGithub() : app_(std::make_shared<web::App>()) {
#include "platform/fiber/fiber.h"
  (void)check_registered;
#include "platform/fiber/fiber.h"
  app_->before(
#include "platform/fiber/fiber.h"
      [this](web::Request& request) -> std::optional<web::Response> { return handle(request); });
#include "platform/fiber/fiber.h"
  web::ServerOptions options;
#include "platform/fiber/fiber.h"
  options.host = "127.0.0.1";
#include "platform/fiber/fiber.h"
  options.port = 0;
#include "platform/fiber/fiber.h"
  server_ = std::make_unique<web::Server>(app_, options);
#include "platform/fiber/fiber.h"
  server_->start();
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
FakeGithub::~FakeGithub() { server_->stop(); }
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::string FakeGithub::base_url() const {
#include "platform/fiber/fiber.h"
  return "http://127.0.0.1:" + std::to_string(server_->port());
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"
std::string FakeGithub::graphql_url() const { return base_url() + "/graphql"; }
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
void FakeGithub::reply(std::string method, std::string path, GithubReply reply) {
#include "platform/fiber/fiber.h"
  std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
  replies_[{std::move(method), std::move(path)}].push_back(std::move(reply));
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::vector<GithubRequest> FakeGithub::requests() const {
#include "platform/fiber/fiber.h"
  std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
  return requests_;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
void FakeGithub::set_control(ControlHook hook) {
#include "platform/fiber/fiber.h"
  std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
  control_ = std::move(hook);
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
void FakeGithub::set_fallback(Fallback fallback) {
#include "platform/fiber/fiber.h"
  std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
  fallback_ = std::move(fallback);
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
void FakeGithub::clear() {
#include "platform/fiber/fiber.h"
  std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
  requests_.clear();
#include "platform/fiber/fiber.h"
  replies_.clear();
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
web::Response FakeGithub::handle(const web::Request& request) {
#include "platform/fiber/fiber.h"
  ControlHook control;
#include "platform/fiber/fiber.h"
  Fallback fallback;
#include "platform/fiber/fiber.h"
  {
#include "platform/fiber/fiber.h"
    std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
    control = control_;
#include "platform/fiber/fiber.h"
    fallback = fallback_;
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  if (control) {
#include "platform/fiber/fiber.h"
    if (auto answer = control(request)) return std::move(*answer);
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  const std::string target = request.target;
#include "platform/fiber/fiber.h"
  GithubRequest recorded{
#include "platform/fiber/fiber.h"
      current_test(),    request.method,  request.path, target.substr(0, target.find('?')),
#include "platform/fiber/fiber.h"
      request.raw_query, request.headers, request.body};
#include "platform/fiber/fiber.h"
  {
#include "platform/fiber/fiber.h"
    std::lock_guard lock(log_mutex);
#include "platform/fiber/fiber.h"
    request_log().push_back(recorded);
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  GithubReply reply{
#include "platform/fiber/fiber.h"
      404,
#include "platform/fiber/fiber.h"
      R"({"message":"Not Found","documentation_url":"https://docs.github.invalid/rest"})",
#include "platform/fiber/fiber.h"
      {{"Content-Type", "application/json"}}};
#include "platform/fiber/fiber.h"
  bool queued = false;
#include "platform/fiber/fiber.h"
  {
#include "platform/fiber/fiber.h"
    std::lock_guard lock(mutex_);
#include "platform/fiber/fiber.h"
    requests_.push_back(recorded);
#include "platform/fiber/fiber.h"
    auto it = replies_.find({request.method, request.path});
#include "platform/fiber/fiber.h"
    if (it != replies_.end() && !it->second.empty()) {
#include "platform/fiber/fiber.h"
      reply = it->second.front();
#include "platform/fiber/fiber.h"
      if (it->second.size() > 1) it->second.pop_front();
#include "platform/fiber/fiber.h"
      queued = true;
#include "platform/fiber/fiber.h"
    }
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  if (!queued && fallback) {
#include "platform/fiber/fiber.h"
    if (auto answer = fallback(recorded)) reply = std::move(*answer);
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  if (reply.delay.count() > 0) kivo::fiber::sleep_for(reply.delay);
#include "platform/fiber/fiber.h"
  web::Response response;
#include "platform/fiber/fiber.h"
  response.status = reply.status;
#include "platform/fiber/fiber.h"
  response.body = reply.body;
#include "platform/fiber/fiber.h"
  for (auto& [name, value] : reply.headers) response.add_header(name, value);
#include "platform/fiber/fiber.h"
  return response;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
SilentServer::SilentServer() {
#include "platform/fiber/fiber.h"
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#include "platform/fiber/fiber.h"
  sockaddr_in address{};
#include "platform/fiber/fiber.h"
  address.sin_family = AF_INET;
#include "platform/fiber/fiber.h"
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#include "platform/fiber/fiber.h"
  socklen_t length = sizeof address;
#include "platform/fiber/fiber.h"
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
#include "platform/fiber/fiber.h"
      ::listen(fd_, 16) != 0 ||
#include "platform/fiber/fiber.h"
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
#include "platform/fiber/fiber.h"
    throw std::runtime_error("cannot open a silent loopback port");
#include "platform/fiber/fiber.h"
  port_ = ntohs(address.sin_port);
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
SilentServer::~SilentServer() {
#include "platform/fiber/fiber.h"
  if (fd_ >= 0) ::close(fd_);
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::vector<std::string> judge_requests(const std::vector<GithubRequest>& requests) {
#include "platform/fiber/fiber.h"
  if (requests.empty()) return {};
#include "platform/fiber/fiber.h"
  std::vector<std::string> out;
#include "platform/fiber/fiber.h"
  json::array rest, graphql;
#include "platform/fiber/fiber.h"
  for (const GithubRequest& r : requests) {
#include "platform/fiber/fiber.h"
    const std::string name = r.test + ": " + r.method + " " + r.raw_path;
#include "platform/fiber/fiber.h"
    if (r.path.starts_with("/login/oauth/")) {
#include "platform/fiber/fiber.h"
      if (auto finding = oauth_finding(r)) out.push_back(name + ": " + *finding);
#include "platform/fiber/fiber.h"
      continue;
#include "platform/fiber/fiber.h"
    }
#include "platform/fiber/fiber.h"
    if (r.path == "/graphql") {
#include "platform/fiber/fiber.h"
      const json::value body = r.json();
#include "platform/fiber/fiber.h"
      const json::value* query =
#include "platform/fiber/fiber.h"
          body.is_object() ? body.get_object().if_contains("query") : nullptr;
#include "platform/fiber/fiber.h"
      if (query && query->is_string())
#include "platform/fiber/fiber.h"
        graphql.push_back(json::object{{"name", name}, {"document", *query}});
#include "platform/fiber/fiber.h"
      continue;
#include "platform/fiber/fiber.h"
    }
#include "platform/fiber/fiber.h"
    json::array body_names;
#include "platform/fiber/fiber.h"
    const json::value body = r.json();
#include "platform/fiber/fiber.h"
    if (body.is_object())
#include "platform/fiber/fiber.h"
      for (const auto& member : body.get_object()) body_names.emplace_back(member.key());
#include "platform/fiber/fiber.h"
    rest.push_back(json::object{{"name", name},
#include "platform/fiber/fiber.h"
                                {"method", r.method},
#include "platform/fiber/fiber.h"
                                {"path", r.raw_path},
#include "platform/fiber/fiber.h"
                                {"query", names_of_query(r.raw_query)},
#include "platform/fiber/fiber.h"
                                {"body", std::move(body_names)}});
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  for (std::string& finding :
#include "platform/fiber/fiber.h"
       findings(run_check(json::object{{"rest", rest}, {"graphql", graphql}})))
#include "platform/fiber/fiber.h"
    out.push_back(std::move(finding));
#include "platform/fiber/fiber.h"
  return out;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::vector<std::string> validate_graphql_documents(
#include "platform/fiber/fiber.h"
    const std::vector<std::pair<std::string, std::string>>& documents) {
#include "platform/fiber/fiber.h"
  json::array graphql;
#include "platform/fiber/fiber.h"
  for (const auto& [name, document] : documents)
#include "platform/fiber/fiber.h"
    graphql.push_back(json::object{{"name", name}, {"document", document}});
#include "platform/fiber/fiber.h"
  return findings(
#include "platform/fiber/fiber.h"
      run_check(json::object{{"rest", json::array()}, {"graphql", std::move(graphql)}}));
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
}  // namespace kivo::testing
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
// GitHub's OAuth web endpoints, as its OAuth app documentation describes them: the token
#include "platform/fiber/fiber.h"
// exchange is a POST of a form with client_id, client_secret and code (redirect_uri and
#include "platform/fiber/fiber.h"
// repository_id optional), asking for JSON; nothing travels in the query.
#include "platform/fiber/fiber.h"
namespace kivo::testing {
#include "platform/fiber/fiber.h"
namespace {
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::optional<std::string> oauth_finding(const GithubRequest& r) {
#include "platform/fiber/fiber.h"
  if (r.path != "/login/oauth/access_token") return "no such OAuth endpoint";
#include "platform/fiber/fiber.h"
  if (r.method != "POST") return "the token exchange is a POST";
#include "platform/fiber/fiber.h"
  if (!r.raw_query.empty()) return "the token exchange carries a query";
#include "platform/fiber/fiber.h"
  if (r.header("Accept") != "application/json") return "the token exchange asks for no JSON";
#include "platform/fiber/fiber.h"
  if (!r.header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded"))
#include "platform/fiber/fiber.h"
    return "the token exchange is no form";
#include "platform/fiber/fiber.h"
  const std::set<std::string> allowed = {"client_id", "client_secret", "code", "redirect_uri",
#include "platform/fiber/fiber.h"
                                         "repository_id"};
#include "platform/fiber/fiber.h"
  std::set<std::string> seen;
#include "platform/fiber/fiber.h"
  for (const auto& [name, value] : oauth_form(r.body)) {
#include "platform/fiber/fiber.h"
    if (!allowed.count(name)) return "unknown form member " + name;
#include "platform/fiber/fiber.h"
    if (!seen.insert(name).second) return "repeated form member " + name;
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  for (const char* required : {"client_id", "client_secret", "code"})
#include "platform/fiber/fiber.h"
    if (!seen.count(required)) return std::string("no ") + required;
#include "platform/fiber/fiber.h"
  return std::nullopt;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
}  // namespace
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
std::vector<std::pair<std::string, std::string>> oauth_form(std::string_view body) {
#include "platform/fiber/fiber.h"
  auto decode = [](std::string_view text) {
#include "platform/fiber/fiber.h"
    std::string out;
#include "platform/fiber/fiber.h"
    for (std::size_t i = 0; i < text.size(); ++i) {
#include "platform/fiber/fiber.h"
      if (text[i] == '+') {
#include "platform/fiber/fiber.h"
        out += ' ';
#include "platform/fiber/fiber.h"
      } else if (text[i] == '%' && i + 2 < text.size()) {
#include "platform/fiber/fiber.h"
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
#include "platform/fiber/fiber.h"
        i += 2;
#include "platform/fiber/fiber.h"
      } else {
#include "platform/fiber/fiber.h"
        out += text[i];
#include "platform/fiber/fiber.h"
      }
#include "platform/fiber/fiber.h"
    }
#include "platform/fiber/fiber.h"
    return out;
#include "platform/fiber/fiber.h"
  };
#include "platform/fiber/fiber.h"
  std::vector<std::pair<std::string, std::string>> out;
#include "platform/fiber/fiber.h"
  std::size_t start = 0;
#include "platform/fiber/fiber.h"
  while (start < body.size()) {
#include "platform/fiber/fiber.h"
    auto end = body.find('&', start);
#include "platform/fiber/fiber.h"
    if (end == std::string_view::npos) end = body.size();
#include "platform/fiber/fiber.h"
    const std::string_view pair = body.substr(start, end - start);
#include "platform/fiber/fiber.h"
    const auto eq = pair.find('=');
#include "platform/fiber/fiber.h"
    out.emplace_back(decode(pair.substr(0, eq)),
#include "platform/fiber/fiber.h"
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
#include "platform/fiber/fiber.h"
    start = end + 1;
#include "platform/fiber/fiber.h"
  }
#include "platform/fiber/fiber.h"
  return out;
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
const json::value& octokit_example(const std::string& name) {
#include "platform/fiber/fiber.h"
  static const json::value examples = [] {
#include "platform/fiber/fiber.h"
    std::ifstream in(KIVO_SOURCE_DIR
#include "platform/fiber/fiber.h"
                     "/tests/node/node_modules/@octokit/openapi/generated/api.github.com.json");
#include "platform/fiber/fiber.h"
    std::stringstream text;
#include "platform/fiber/fiber.h"
    text << in.rdbuf();
#include "platform/fiber/fiber.h"
    return json::parse(text.str()).at("components").at("examples");
#include "platform/fiber/fiber.h"
  }();
#include "platform/fiber/fiber.h"
  return examples.at(name).at("value");
#include "platform/fiber/fiber.h"
}
#include "platform/fiber/fiber.h"

#include "platform/fiber/fiber.h"
}  // namespace kivo::testing
