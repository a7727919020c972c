/*
 * Runs a loopback web server whose requests all pass through one hook, FakeGithub::handle. Unless
 * the control hook answers first, handle copies the request into a log shared by the whole process
 * and into the instance's own list, then picks a queued reply, the fallback's answer or a 404.
 * When GoogleTest finishes, a global environment judges the shared log: OAuth requests are checked
 * in C++, and the others go to a node script in a single JSON file. The log and each instance have
 * their own mutex, and the two are never held together.
 */
#include "tests/support/fake_github/fake_github.h"
#include "platform/fiber/fiber.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/command_output.h"

namespace kivo::testing {
namespace {

namespace json = boost::json;

std::mutex log_mutex;
std::vector<GithubRequest>& request_log() {
  static std::vector<GithubRequest> log;  // guarded by log_mutex: every request of the binary
  return log;
}

// The name is read when a request arrives, so a request that lands after its test has ended is
// filed under whatever runs at that moment.
std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "(outside a test)";
}

// Hands a JSON input to tests/node/github/check.mjs and returns its JSON answer.
json::value run_check(const json::object& input) {
  // The process id keeps parallel test binaries apart, and the counter keeps successive calls
  // within one binary apart.
  static int counter = 0;
  const auto file =
      std::filesystem::temp_directory_path() /
      ("kivo_github_check_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(file) << json::serialize(input);
  const std::string command =
      "node " KIVO_SOURCE_DIR "/tests/node/github/check.mjs " + file.string();
  const std::string output = test_support::command_output(command);  // empty when node cannot run
  // Removed before the answer is parsed, so the throw below leaves no file behind.
  std::filesystem::remove(file);
  boost::system::error_code ec;
  json::value result = json::parse(output, ec);
  // Empty output is a parse error too, so a node that cannot run ends here and not as a clean
  // verdict.
  if (ec || !result.is_array())
    throw std::runtime_error("github check answered: " + output.substr(0, 500));
  return result;
}

// Keeps only failed verdicts: {"name": "A", "ok": false, "error": "bad"} becomes "A: bad". The
// error member is read only when ok is false, so passing verdicts may lack it.
std::vector<std::string> findings(const json::value& verdicts) {
  std::vector<std::string> out;
  for (const auto& v : verdicts.as_array()) {
    if (!v.at("ok").as_bool())
      out.push_back(std::string(v.at("name").as_string()) + ": " +
                    std::string(v.at("error").as_string()));
  }
  return out;
}

// Collects names without decoding them and keeps repeats: "a=1&b&&a=2" gives ["a", "b", "a"]. A
// pair without '=' is all name, and empty pairs are skipped.
json::array names_of_query(const std::string& raw_query) {
  json::array names;
  std::size_t start = 0;
  while (start < raw_query.size()) {
    auto end = raw_query.find('&', start);
    if (end == std::string::npos) end = raw_query.size();
    const std::string pair = raw_query.substr(start, end - start);
    if (!pair.empty()) names.emplace_back(pair.substr(0, pair.find('=')));
    start = end + 1;
  }
  return names;
}

// Declared here for judge_requests and defined further down; every unnamed namespace of one
// translation unit is the same namespace, so the two match.
std::optional<std::string> oauth_finding(const GithubRequest& r);

// Checks what every FakeGithub of this binary received, once all tests have run.
class RecordedRequestsCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    std::vector<GithubRequest> log;
    {
      // Copies the log so that the lock is not held while node runs.
      std::lock_guard lock(log_mutex);
      log = request_log();
    }
    for (const std::string& finding : judge_requests(log))
      ADD_FAILURE() << "GitHub would not take this request: " << finding;
  }
};

// Set during static initialisation, so the environment is registered before RUN_ALL_TESTS can
// start. GoogleTest takes ownership of the pointer, hence the bare new.
const bool check_registered = [] {
  ::testing::AddGlobalTestEnvironment(new RecordedRequestsCheck);
  return true;
}();

}  // namespace

// The loop does not stop at a match, so the last of several equal headers wins.
std::optional<std::string> GithubRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers)
    if (web::iequals(n, name)) found = v;
  return found;
}

json::value GithubRequest::json() const {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  return ec ? json::value(nullptr) : parsed;
}

// Content-Type is appended after the caller's headers, so a caller that passes its own ends up
// with both.
GithubReply json_reply(int status, const json::value& body, web::Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return GithubReply{status, json::serialize(body), std::move(headers)};
}

// The server starts last, once the hook is in place. The hook captures this, so the object has to
// stay where it is; the deleted copy operations also rule out moving it.
FakeGithub::FakeGithub() : app_(std::make_shared<web::App>()) {
  (void)check_registered;
  app_->before(
      [this](web::Request& request) -> std::optional<web::Response> { return handle(request); });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; base_url asks the server which one it got.
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// Stops the server before any member goes away. Members are destroyed in reverse order, so mutex_
// and the queues would otherwise be gone while server_ could still call handle.
FakeGithub::~FakeGithub() { server_->stop(); }

std::string FakeGithub::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}
std::string FakeGithub::graphql_url() const { return base_url() + "/graphql"; }

void FakeGithub::reply(std::string method, std::string path, GithubReply reply) {
  std::lock_guard lock(mutex_);
  replies_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

std::vector<GithubRequest> FakeGithub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeGithub::set_control(ControlHook hook) {
  std::lock_guard lock(mutex_);
  control_ = std::move(hook);
}

void FakeGithub::set_fallback(Fallback fallback) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(fallback);
}

// Leaves both hooks in place, and the process-wide log too, so cleared requests are still judged
// at the end of the run.
void FakeGithub::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  replies_.clear();
}

web::Response FakeGithub::handle(const web::Request& request) {
  // The hooks are copied under the lock and called without it, so they can call requests() or
  // reply() on this same object without deadlock.
  ControlHook control;
  Fallback fallback;
  {
    std::lock_guard lock(mutex_);
    control = control_;
    fallback = fallback_;
  }
  if (control) {
    if (auto answer = control(request)) return std::move(*answer);
  }
  // The path as it was sent, cut before '?'. Without a '?', find gives npos and substr keeps the
  // whole target.
  const std::string target = request.target;
  GithubRequest recorded{
      current_test(),    request.method,  request.path, target.substr(0, target.find('?')),
      request.raw_query, request.headers, request.body};
  {
    std::lock_guard lock(log_mutex);
    request_log().push_back(recorded);
  }
  GithubReply reply{
      404,
      R"({"message":"Not Found","documentation_url":"https://docs.github.invalid/rest"})",
      {{"Content-Type", "application/json"}}};
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    auto it = replies_.find({request.method, request.path});
    if (it != replies_.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply stays in the queue: with A and B queued, three requests get A, B and B.
      if (it->second.size() > 1) it->second.pop_front();
      queued = true;
    }
  }
  // The fallback may decline with nullopt, which leaves the 404 in place.
  if (!queued && fallback) {
    if (auto answer = fallback(recorded)) reply = std::move(*answer);
  }
  // No lock is held during the delay, so other requests can be recorded and answered meanwhile.
  if (reply.delay.count() > 0) kivo::fiber::sleep_for(reply.delay);
  web::Response response;
  response.status = reply.status;
  response.body = reply.body;
  for (auto& [name, value] : reply.headers) response.add_header(name, value);
  return response;
}

std::vector<std::string> judge_requests(const std::vector<GithubRequest>& requests) {
  // A binary that sent nothing to a fake does not need node at all.
  if (requests.empty()) return {};
  std::vector<std::string> out;
  json::array rest, graphql;
  for (const GithubRequest& r : requests) {
    const std::string name = r.test + ": " + r.method + " " + r.raw_path;
    if (r.path.starts_with("/login/oauth/")) {
      if (auto finding = oauth_finding(r)) out.push_back(name + ": " + *finding);
      continue;
    }
    if (r.path == "/graphql") {
      const json::value body = r.json();
      const json::value* query =
          body.is_object() ? body.get_object().if_contains("query") : nullptr;
      if (query && query->is_string())
        graphql.push_back(json::object{{"name", name}, {"document", *query}});
      continue;
    }
    // Only the top-level member names are sent, not the values: {"title": "x", "labels": []} gives
    // ["title", "labels"]. A body that is no JSON object gives an empty list.
    json::array body_names;
    const json::value body = r.json();
    if (body.is_object())
      for (const auto& member : body.get_object()) body_names.emplace_back(member.key());
    rest.push_back(json::object{{"name", name},
                                {"method", r.method},
                                {"path", r.raw_path},
                                {"query", names_of_query(r.raw_query)},
                                {"body", std::move(body_names)}});
  }
  for (std::string& finding :
       findings(run_check(json::object{{"rest", rest}, {"graphql", graphql}})))
    out.push_back(std::move(finding));
  return out;
}

// Uses the same script with an empty REST list. These documents do not enter the request log, so
// the check at the end of the run does not see them.
std::vector<std::string> validate_graphql_documents(
    const std::vector<std::pair<std::string, std::string>>& documents) {
  json::array graphql;
  for (const auto& [name, document] : documents)
    graphql.push_back(json::object{{"name", name}, {"document", document}});
  return findings(
      run_check(json::object{{"rest", json::array()}, {"graphql", std::move(graphql)}}));
}

}  // namespace kivo::testing

// GitHub's OAuth web endpoints, as its OAuth app documentation describes them: the token
// exchange is a POST of a form with client_id, client_secret and code (redirect_uri and
// repository_id optional), asking for JSON; nothing travels in the query.
namespace kivo::testing {
namespace {

// Returns the first breach found, or nullopt when the request fits.
std::optional<std::string> oauth_finding(const GithubRequest& r) {
  if (r.path != "/login/oauth/access_token") return "no such OAuth endpoint";
  if (r.method != "POST") return "the token exchange is a POST";
  if (!r.raw_query.empty()) return "the token exchange carries a query";
  // A missing header compares unequal as well. The match is exact, so a list of several types is
  // refused.
  if (r.header("Accept") != "application/json") return "the token exchange asks for no JSON";
  // Only the prefix is compared, which lets a charset parameter follow.
  if (!r.header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded"))
    return "the token exchange is no form";
  const std::set<std::string> allowed = {"client_id", "client_secret", "code", "redirect_uri",
                                         "repository_id"};
  std::set<std::string> seen;
  for (const auto& [name, value] : oauth_form(r.body)) {
    if (!allowed.count(name)) return "unknown form member " + name;
    if (!seen.insert(name).second) return "repeated form member " + name;
  }
  // Presence is what counts here; a member with an empty value passes.
  for (const char* required : {"client_id", "client_secret", "code"})
    if (!seen.count(required)) return std::string("no ") + required;
  return std::nullopt;
}

}  // namespace

// Splits first and decodes afterwards, so an encoded '&' or '=' stays inside its name or value:
// "a=x%26y+z&b" gives ("a", "x&y z") and ("b", "").
std::vector<std::pair<std::string, std::string>> oauth_form(std::string_view body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// The file is read and parsed on the first call only, and the returned reference stays valid until
// static objects are destroyed. An unknown name makes at() throw.
const json::value& octokit_example(const std::string& name) {
  static const json::value examples = [] {
    std::ifstream in(KIVO_SOURCE_DIR
                     "/tests/node/node_modules/@octokit/openapi/generated/api.github.com.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("components").at("examples");
  }();
  return examples.at(name).at("value");
}

}  // namespace kivo::testing
