// The code interpreter served over HTTP against the loopback E2B stand-in.
#include "kivo_server_plugins/code_interpreter/plugin.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/common/integration_operations.h"
#include "platform/codec/codec.h"
#include "platform/kivo_core/config.h"
#include "platform/log/logger.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_e2b/fake_e2b.h"
#include "tests/support/fiber_thread.h"

namespace kivo::code_interpreter {
namespace {

namespace json = boost::json;
using kivo::test_support::Answer;
using kivo::test_support::Serving;
using kivo::test_support::TestHost;
using kivo::testing::FakeE2B;
using Effect = FakeE2B::Effect;

constexpr const char* MASTER_KEY = "ci-master";
// Sends the API key alone, with no token: a master key needs no further identification.
const TestHost::Caller MASTER{MASTER_KEY, "", "", ""};
constexpr const char* DISABLED =
    "Code Interpreter plugin is disabled. Missing required environment variables.";

// The fields of one RFC 4180 text.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // Starts with one row of one empty field, so that rows.back().back() exists from the first
  // character on. Each comma or line feed outside quotes adds the next empty field or row before
  // anything is appended to it.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, two quotes in a row stand for one, and the extra step skips the second. The
      // field "Lyon, ""FR""" thus reads as Lyon, "FR", with its comma kept as text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  // A line feed at the end of the text has opened a row that holds one empty field; it is dropped,
  // so text with and without a final line feed gives the same rows. Empty text gives no rows.
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// Serves the plugin against a fake E2B and captures the log of the plugin and of the sandbox
// layer. A test first scripts fake_ with what each code does, then calls start(), then sends
// requests through run() and compares the answer with what fake_ and logged() recorded. The
// destructor adds two checks to each test: the fake saw no violation, and no sandbox was left
// running.
class CodeInterpreterTest : public kivo::test_support::PluginTest {
 protected:
  // The list holds the master key between blanks, followed by empty entries. The key must still
  // match, and the empty entries must not turn an empty API key into a master key, which one of
  // the caller cases below checks.
  CodeInterpreterTest() {
    ::setenv("KIVO_WHITELISTED_KEYS", " ci-master , ,", 1);
    // Both loggers write to one stream, so logged() shows their lines in the order they were
    // written, each as its level and message.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    for (const char* name : {"kivo_server_plugins.code_interpreter", "platform.sandbox"}) {
      auto l = kivo::log::named(name);
      l->sinks().push_back(sink_);
      l->set_level(spdlog::level::debug);
    }
  }
  ~CodeInterpreterTest() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    for (const char* name : {"kivo_server_plugins.code_interpreter", "platform.sandbox"}) {
      auto& sinks = kivo::log::named(name)->sinks();
      // The loggers are looked up by name and outlive the fixture, while the sink writes to log_,
      // a member about to be destroyed. Only this sink is taken out; others on the same logger
      // stay.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Runs after every test, so a test that leaves a sandbox alive on the fake fails here even if
    // its own checks passed.
    EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
    EXPECT_EQ(fake_.live_sandboxes(), std::set<std::string>{});
  }

  // Builds and serves the plugin with these settings (nullptr: unset).
  void start(const char* key = FakeE2B::API_KEY, const char* domain = "e2b.test",
             Serving how = Serving::ROUTES) {
    // nullptr leaves a setting unset, whereas an empty string is stored as such.
    if (key) config_->set(E2B_API_KEY_ENV, key);
    if (domain) config_->set(E2B_DOMAIN_ENV, domain);
    // The management calls and the calls into a sandbox both go to the one fake server.
    config_->set("E2B_API_URL", fake_.base_url());
    config_->set("E2B_SANDBOX_URL", fake_.base_url());
    // The settings have to be in place by now: the constructor already reads them and logs its
    // warnings about missing ones.
    plugin_ = std::make_unique<CodeInterpreterPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, how);
  }
  Answer run(const json::object& body, const TestHost::Caller& caller = MASTER) {
    return post("/execute_code", body, caller);
  }
  std::string logged() const { return log_.str(); }

  FakeE2B fake_;
  std::unique_ptr<CodeInterpreterPlugin> plugin_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(CodeInterpreterTest, ThreeConfigurationsWarnAndAnswerTheIntegrationHooks) {
  // Enabling takes both the key and the domain, but the credential depends on the key alone: a key
  // without a domain leaves the plugin disabled with a scheme set. An empty key counts as missing.
  const struct {
    const char* name;
    const char* key;
    const char* domain;
    std::vector<std::string> warnings;
    bool enabled;
    bool credentials;
  } cases[] = {
      {"both unset", nullptr, nullptr, {"E2B_API_KEY", "E2B_DOMAIN"}, false, false},
      {"empty key", "", "e2b.test", {"E2B_API_KEY"}, false, false},
      {"key without domain", "k", nullptr, {"E2B_DOMAIN"}, false, true},
      {"enabled, no template", "k", "e2b.test", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own configuration in place of the fixture's, so no setting carries over
    // from the case before.
    auto config = std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{});
    if (c.key) config->set(E2B_API_KEY_ENV, c.key);
    if (c.domain) config->set(E2B_DOMAIN_ENV, c.domain);
    auto services = bundle();
    services.put<kivo_core::ConfigService>(config);
    log_.str("");
    CodeInterpreterPlugin plugin(services);
    std::string expected;
    for (const auto& w : c.warnings)
      expected += "warning Missing required environment variables: " + w +
                  ". Code Interpreter will be disabled.\n";
    // Compared whole: one warning for each missing variable, the key's before the domain's, and no
    // output at all when both are set.
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(plugin.auth_scheme() != nullptr, c.credentials);
    if (c.credentials) {
      EXPECT_EQ(plugin.auth_scheme()->get_token(), "k");
    }

    kivo::handler::ExposedDefaultHeaders anonymous;
    // The caller is anonymous on purpose: the answer follows from the plugin's settings, not from
    // who asks.
    EXPECT_EQ(kivo::common::management::user_has_integration(plugin, anonymous),
              (json::object{{"has_integration", c.enabled}}));
    const auto selected = kivo::common::management::select_integration(plugin, "any", anonymous);
    EXPECT_EQ(selected.at("success"), false);
    EXPECT_EQ(selected.at("error"),
              c.enabled ? "Selecting integration not supported by this plugin. Code Interpreter "
                          "automatically enabled for all clients."
                        : DISABLED);
    EXPECT_TRUE(plugin.available_auth_schemes().supported_auth_types.empty());
  }
}

TEST_F(CodeInterpreterTest, IntegrationRoutesRefuseWithTheirOwnTexts) {
  start(FakeE2B::API_KEY, "e2b.test", Serving::HOST);
  const auto custom = post(
      "/integrations", json::object{{"auth_type", "custom"}, {"configuration", json::object{}}});
  EXPECT_EQ(custom.status, 501);
  // The line breaks and the indentation are part of the text that clients receive, so they are
  // compared as they stand.
  const std::string text = custom.body.at("detail").as_string().c_str();
  EXPECT_EQ(text.size(), 235u);
  EXPECT_EQ(text,
            "\n            Custom configuration not supported by this plugin. \n"
            "            Code Interpreter automatically enabled for all clients. If this error "
            "occurs, this means that\n"
            "            the plugin is not enabled for everyone.\n            ");
  const auto oauth = post("/integrations", json::object{{"callback_url", "https://app/cb"}});
  EXPECT_EQ(oauth.status, 501);
  EXPECT_EQ(oauth.body.at("detail"),
            "OAuth2 authorization not supported by this plugin. Code Interpreter automatically "
            "enabled for all clients.");
  // Removing and reading are refused by an error text in the answer's data, unlike the two
  // requests above, which get status 501.
  const auto removed = call("DELETE", "/integrations/someone", nullptr, host_.caller);
  EXPECT_EQ(removed.data(),
            (json::object{{"success", false},
                          {"error",
                           "Removing integration not supported by this plugin. Code Interpreter "
                           "automatically enabled for all clients."}}));
  const auto read = get("/integrations/someone", host_.caller);
  EXPECT_EQ(read.data().at("error"),
            "Getting integration not supported by this plugin. Code Interpreter automatically "
            "enabled for all clients.");
  EXPECT_EQ(get("/auth-schema", host_.caller).data(),
            (json::object{{"supported_auth_types", json::array{}}}));
  EXPECT_EQ(get("/integration-exists", host_.caller).data(),
            (json::object{{"has_integration", true}}));
  // The callback is refused in the same way with no parameters, with a state alone and with a
  // state and a code.
  for (const char* query : {"", "?state=abc", "?state=abc&code=x"}) {
    const auto r =
        send("GET", std::string("/connectors/code_interpreter/success-authorize-callback") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(json::parse(r.body).at("detail"), "invalid_request") << query;
  }
  EXPECT_TRUE(fake_.created().empty());
}

TEST_F(CodeInterpreterTest, CallersAreLetThroughOrRefusedBeforeAnySandboxStarts) {
  start(nullptr);  // no credential
  const json::object body{{"code", "print(1)"}};
  // The caller is checked before the credential. With no credential set, an unknown key still gets
  // 401, and only an identified caller or the master key gets as far as the 400 about the missing
  // settings. A null detail means that only the status is compared.
  const struct {
    const char* name;
    TestHost::Caller caller;
    int status;
    json::value detail;
  } cases[] = {
      {"master key, no credential", MASTER, 400,
       "Code Interpreter Plugin is disabled. Set E2B_API_KEY and E2B_DOMAIN to enable it."},
      {"unknown key, no credential",
       {"nobody", "t", "", ""},
       401,
       "Not a valid client (are you using a master key?)"},
      {"known key without a token", {host_.caller.api_key, "", "", ""}, 401, nullptr},
      {"empty key is no master key",
       {"", "", "", ""},
       401,
       "Not a valid client (are you using a master key?)"},
      {"identified caller, no credential", host_.caller, 400,
       "Code Interpreter Plugin is disabled. Set E2B_API_KEY and E2B_DOMAIN to enable it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(body, c.caller);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.body.at("detail"), c.detail);
    }
  }
  // The shared caller identification reads the scheme word in any case; another scheme is no
  // bearer token.
  const TestHost::Caller key_only{host_.caller.api_key, "", "", ""};
  // Status 400 with the disabled text means the caller was identified: the token came from the
  // header, since key_only carries none.
  const auto lower =
      post("/execute_code", body, key_only, {{"Authorization", "bearer " + host_.caller.token}});
  EXPECT_EQ(lower.body.at("detail"),
            "Code Interpreter Plugin is disabled. Set E2B_API_KEY and E2B_DOMAIN to enable it.");
  const auto basic =
      post("/execute_code", body, key_only, {{"Authorization", "Basic " + host_.caller.token}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_TRUE(fake_.created().empty());

  // The credential is read at every request.
  plugin_->set_auth_scheme(
      std::make_shared<kivo::auth::BearerTokenAuthentication>(FakeE2B::API_KEY));
  // The scheme was set on the running plugin, with no restart, and the next requests already use
  // it.
  EXPECT_EQ(run(body).status, 200);
  EXPECT_EQ(run(body, host_.caller).status, 200);
  // Two sandboxes for the two accepted requests; the refused ones above started none.
  EXPECT_EQ(fake_.created().size(), 2u);
}

TEST_F(CodeInterpreterTest, RequestLimitsAreCheckedBeforeTheHandler) {
  start(nullptr);  // accepted bodies reach the handler and stop at the missing credential
  // The timeout is an integer from 1 to 300, both included, and null is taken like an absent
  // value. Code must not be empty, but a single blank will do. An output directory is refused only
  // when it is exactly "/" or empty: "//" and " /" pass, because the comparison is literal.
  const struct {
    const char* body;
    bool accepted;
  } cases[] = {
      {R"({"code": " "})", true},
      {R"({"code": ""})", false},
      {R"({})", false},
      {R"({"code": "x", "timeout": 1})", true},
      {R"({"code": "x", "timeout": 300})", true},
      {R"({"code": "x", "timeout": 0})", false},
      {R"({"code": "x", "timeout": 301})", false},
      {R"({"code": "x", "timeout": "5"})", false},
      {R"({"code": "x", "timeout": null})", true},
      {R"({"code": "x", "data_source": []})", true},
      {R"({"code": "x", "data_source": [1]})", false},
      {R"({"code": "x", "data_source": {"a": 1}})", false},
      {R"({"code": "x", "additional_packages": "numpy"})", false},
      {R"({"code": "x", "output_dirs": []})", true},
      {R"({"code": "x", "output_dirs": null})", true},
      {R"({"code": "x", "output_dirs": ["//", " /", "out/"]})", true},
      {R"({"code": "x", "output_dirs": ["/"]})", false},
      {R"({"code": "x", "output_dirs": [""]})", false},
      {R"({"code": "x", "output_dirs": ["/out", "/"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = run(json::parse(c.body).as_object());
    EXPECT_EQ(r.status, c.accepted ? 400 : 422) << r.body;
    // Picks the bodies whose list ends in the root, ["/"] and ["/out", "/"]. The body with an
    // empty directory name does not match, so only its status is checked.
    if (std::string(c.body).find("\"/\"]") != std::string::npos) {
      EXPECT_NE(json::serialize(r.body).find("output_dirs can't be the root ('/') or empty ('')"),
                std::string::npos)
          << r.body;
    }
  }
}

TEST_F(CodeInterpreterTest, ARunHandsBackItsDataFileOutputAndCreatedFiles) {
  const std::string code = "make_files()";
  // 26 MiB, which is 27262976 bytes and 1 MiB over the limit for one file.
  const std::string big(std::size_t(26) << 20, 'b');
  // Exists before the run, so that rewriting it later is a change to an old file and not a
  // creation.
  fake_.preset_file("/out/old.txt", "old");
  // Of these effects only plot.png and report.csv come back as artifacts. The empty directory, the
  // removed file, the file without content, the rewritten file and the one outside the watched
  // directory are left out without a word, while huge.bin is named as skipped.
  fake_.on_code(code, {"done\n",
                       "",
                       0,
                       {{Effect::CREATE_FILE, "/out/plot.png", "\x89PNG fake"},
                        {Effect::CREATE_FILE, "/out/nested/deep/report.csv", "a,b\n"},
                        {Effect::MAKE_DIR, "/out/empty", ""},
                        {Effect::CREATE_FILE, "/out/tmp.lock", "x"},
                        {Effect::REMOVE, "/out/tmp.lock", ""},
                        {Effect::CREATE_FILE, "/out/zero.txt", ""},
                        {Effect::WRITE_FILE, "/out/old.txt", "rewritten"},
                        {Effect::CREATE_FILE, "/out/huge.bin", big},
                        {Effect::CREATE_FILE, "/elsewhere/x.txt", "not watched"}},
                       false});
  start();
  // The records have different keys on purpose. The columns are the union of the keys in order of
  // first appearance: name and score from the first record, city from the second, active and
  // nested from the third. A key that a record lacks gives an empty field, and a nested object is
  // written as JSON text.
  const json::array records{json::object{{"name", "Ana"}, {"score", 9.5}},
                            json::object{{"city", "Lyon, \"FR\""}, {"name", "Bo"}},
                            json::object{{"active", true}, {"nested", json::object{{"a", 1}}}}};
  // The two directories are the same one spelled differently, which gives it two watches and
  // reports each creation twice.
  const auto answer = run({{"code", code},
                           {"data_source", records},
                           {"additional_packages", json::array{"numpy", "pandas"}},
                           {"output_dirs", json::array{"/out", "/out/"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.body.at("meta").is_null());

  // at() throws if no sandbox was created, so the plain index on the next line is within range.
  const auto sandbox = fake_.created().at(0).sandbox_id;
  EXPECT_EQ(fake_.created()[0].body.at("timeout").as_int64() > 30, true);
  EXPECT_EQ(parse_csv(*fake_.file(sandbox, "/files/data.csv")),
            (std::vector<std::vector<std::string>>{{"name", "score", "city", "active", "nested"},
                                                   {"Ana", "9.5", "", "", ""},
                                                   {"Bo", "", "Lyon, \"FR\"", "", ""},
                                                   {"", "", "", "true", "{\"a\":1}"}}));
  const auto processes = fake_.processes();
  ASSERT_EQ(processes.size(), 2u);
  // The packages are installed by a process of their own, ahead of the code, with all of them in
  // one pip call.
  EXPECT_EQ(processes[0].args,
            (std::vector<std::string>{"-m", "pip", "install", "--quiet", "numpy", "pandas"}));

  // The hex escape ends at P, which is no hex digit, so the first byte is 0x89. It is not valid
  // UTF-8 on its own, which is why file contents travel as base64.
  const std::string png_b64 = kivo::codec::base64_encode("\x89PNG fake");
  const std::string csv_b64 = kivo::codec::base64_encode("a,b\n");
  EXPECT_EQ(
      answer.data(),
      (json::object{
          {"result",
           "Code executed successfully (status: success).\n"
           "Output: done\n\n"
           "Downloaded 2 file(s) created during execution:\n\n"
           "- **plot.png** (Image): ![plot.png](plot.png)\n"
           "- **report.csv** (text/csv): `/out/nested/deep/report.csv`\n"
           "\nNot returned: 1 file(s) created during execution were too large:\n"
           "- `/out/huge.bin` (27262976 bytes): larger than the 25 MiB limit of one file\n"},
          {"artifacts",
           json::array{json::object{{"artifact_type", "file"},
                                    {"data", png_b64},
                                    {"name", "plot.png"},
                                    {"description", "File created during execution: /out/plot.png"},
                                    {"mime_type", "image/png"}},
                       json::object{{"artifact_type", "file"},
                                    {"data", csv_b64},
                                    {"name", "report.csv"},
                                    {"description",
                                     "File created during execution: /out/nested/deep/report.csv"},
                                    {"mime_type", "text/csv"}}}},
          {"skipped_files",
           json::array{json::object{{"file_path", "/out/huge.bin"},
                                    {"size", 27262976},
                                    {"reason", "larger than the 25 MiB limit of one file"}}}}}));
  const std::string log = logged();
  // The count covers reported paths, not returned files: of these 8, two came back and one was
  // skipped as too large.
  EXPECT_NE(log.find("info File monitoring detected 8 newly created files"), std::string::npos)
      << log;
  EXPECT_NE(log.find("warning Skipping /out/huge.bin: larger than the 25 MiB limit"),
            std::string::npos);
  EXPECT_NE(log.find("info Creating files from data source to upload to the sandbox..."),
            std::string::npos);
  // Two watches on one directory: each reports the file, it is kept once.
  std::size_t lines = 0;
  // Each search resumes one character after the last hit, so every occurrence is counted once.
  for (auto at = log.find("New file created: /out/plot.png"); at != std::string::npos;
       at = log.find("New file created: /out/plot.png", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(fake_.killed(), std::vector<std::string>{sandbox});
}

TEST_F(CodeInterpreterTest, RunsWithoutFilesAnswerTheirRecord) {
  fake_.on_code("1/0", {"",
                        "Traceback (most recent call last):\nZeroDivisionError: division by zero\n",
                        1,
                        {},
                        false});
  fake_.on_code("print(2)", {"2\n", "", 0, {{Effect::CREATE_FILE, "/out/empty.txt", ""}}, false});
  fake_.on_code(
      "big()",
      {"", "", 0, {{Effect::CREATE_FILE, "/out/huge.bin", std::string(26 << 20, 'b')}}, false});
  start();
  const auto failed = run({{"code", "1/0"}, {"timeout", nullptr}});
  ASSERT_EQ(failed.status, 200);
  // Works on a copy, because the duration differs from run to run: it is checked on its own and
  // removed, and the rest can then be compared exactly.
  auto record = failed.data().as_object();
  EXPECT_GE(record.at("duration_ms").as_int64(), 0);
  record.erase("duration_ms");
  // Code that fails is still a successful request: status 200 with a record whose error is the
  // last line of the traceback.
  EXPECT_EQ(
      record,
      (json::object{
          {"status", "error"},
          {"code", "1/0"},
          {"stdout", ""},
          {"stderr", "Traceback (most recent call last):\nZeroDivisionError: division by zero\n"},
          {"error", "ZeroDivisionError: division by zero"},
          {"message", "No new files were created during execution"}}));
  // Reported paths whose downloads are empty count in the log, not in the answer.
  const auto empty = run(
      {{"code", "print(2)"}, {"output_dirs", json::array{"/out"}}, {"data_source", json::array{}}});
  EXPECT_EQ(empty.data().at("message"), "No new files were created during execution");
  EXPECT_EQ(empty.data().at("stdout"), "2\n");
  EXPECT_NE(logged().find("File monitoring detected 1 newly created files"), std::string::npos);
  // An empty list of records is treated as no data source at all.
  EXPECT_NE(logged().find("No data source provided. Ignoring the data source."), std::string::npos);
  EXPECT_EQ(fake_.killed().size(), 2u);

  // Every created file too large: the answer says which, not that none was created.
  const auto big = run({{"code", "big()"}, {"output_dirs", json::array{"/out"}}});
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.data().at("message"),
            "Not returned: 1 file(s) created during execution were too large:\n"
            "- `/out/huge.bin` (27262976 bytes): larger than the 25 MiB limit of one file\n");
  EXPECT_EQ(big.data().at("skipped_files").at(0).at("file_path"), "/out/huge.bin");
}

TEST_F(CodeInterpreterTest, FailuresAnswerTheErrorResultAndTheSandboxIsKilled) {
  fake_.on_code(
      "make", {"",
               "",
               0,
               {{Effect::CREATE_FILE, "/out/a.txt", "a"}, {Effect::CREATE_FILE, "/out/b.txt", "b"}},
               false});
  // One failed download turns the whole answer into an error, although the other file could be
  // fetched.
  fake_.fail_download("/out/b.txt", 500);
  fake_.fail_install("nosuchpkg", "ERROR: No matching distribution found for nosuchpkg\n");
  start();
  // When the run itself cannot be completed, the data is a string holding JSON text and not an
  // object, so it has to be parsed once more. The status stays 200.
  const auto error_of = [](const Answer& a) {
    EXPECT_EQ(a.status, 200);
    return json::parse(a.data().as_string());
  };

  const auto download = error_of(run({{"code", "make"}, {"output_dirs", json::array{"/out"}}}));
  EXPECT_EQ(download.at("status"), "error");
  EXPECT_EQ(download.at("code"), "make");
  EXPECT_EQ(download.at("stdout"), "");
  EXPECT_EQ(download.at("duration_ms"), 0);
  EXPECT_EQ(download.at("error"), "Download of /out/b.txt failed (500): download refused");

  const auto install =
      error_of(run({{"code", "x"}, {"additional_packages", json::array{"nosuchpkg"}}}));
  // The final line feed of pip's output is gone from the error text.
  EXPECT_EQ(
      install.at("error"),
      "Failed to install packages nosuchpkg: ERROR: No matching distribution found for nosuchpkg");
  // Both failures came after the sandbox had started, and each one still ended with its sandbox
  // killed.
  EXPECT_EQ(fake_.killed().size(), 2u);

  fake_.fail_create(500, "template not found");
  const auto creation = run({{"code", "x"}});
  // Compared as raw text, since clients get this string as it is: two blanks of indentation, this
  // key order, and a duration of 0.
  EXPECT_EQ(creation.data().as_string(),
            "{\n  \"status\": \"error\",\n  \"code\": \"x\",\n  \"stdout\": \"\",\n"
            "  \"stderr\": \"\",\n  \"error\": \"E2B sandbox creation failed (500): template not "
            "found\",\n  \"duration_ms\": 0\n}");
  EXPECT_NE(
      logged().find("warning Error executing code in E2B sandbox: E2B sandbox creation failed"),
      std::string::npos);
  EXPECT_EQ(fake_.killed().size(), 2u);  // nothing to kill
  // Covers everything logged in this test, at debug level too: the API key must not show up in any
  // line.
  EXPECT_EQ(logged().find(FakeE2B::API_KEY), std::string::npos);
}

TEST_F(CodeInterpreterTest, MissingDomainAndTheTimeLimit) {
  // The last field is true here and false in the other scripts: this run prints its line and does
  // not end by itself, so the time limit has to end it.
  fake_.on_code("spin()", {"tick\n", "", 0, {}, true});
  start(FakeE2B::API_KEY, nullptr);
  const auto no_domain = run({{"code", "x"}});
  // With the key set but no domain, the request passes the credential check and fails in the run,
  // so the caller gets an error result and not the 400 for a disabled plugin.
  EXPECT_EQ(json::parse(no_domain.data().as_string()).at("error"), "E2B domain is not configured.");
  EXPECT_TRUE(fake_.created().empty());

  config_->set(E2B_DOMAIN_ENV, "e2b.test");  // read again for every run
  const auto slow = run({{"code", "spin()"}, {"timeout", 1}});
  ASSERT_EQ(slow.status, 200) << slow.body;
  EXPECT_EQ(slow.data().at("status"), "timeout");
  // Output printed before the limit is kept in the answer.
  EXPECT_EQ(slow.data().at("stdout"), "tick\n");
  // The process gets one signal, and the sandbox is then killed like after any other run.
  EXPECT_EQ(fake_.signals().size(), 1u);
  EXPECT_EQ(fake_.killed().size(), 1u);
}

TEST_F(CodeInterpreterTest, AFailedKillIsLoggedAndTheAnswerKept) {
  fake_.on_code("print(1)", {"1\n", "", 0, {}, false});
  fake_.fail_kill(503);
  start();
  const auto answer = run({{"code", "print(1)"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.data().at("stdout"), "1\n");
  EXPECT_NE(logged().find(
                "warning Error terminating E2B sandbox sbx1: Killing sandbox sbx1 failed (503)"),
            std::string::npos)
      << logged();
  // The refused kill left the sandbox alive on the fake, and the destructor would report it.
  fake_.forget_sandboxes();
}

TEST_F(CodeInterpreterTest, CallersRunAtTheSameTimeInSandboxesOfTheirOwn) {
  fake_.on_code("print('a')", {"a\n", "", 0, {{Effect::CREATE_FILE, "/out/a.txt", "a"}}, false});
  fake_.on_code("print('b')", {"b\n", "", 0, {{Effect::CREATE_FILE, "/out/b.txt", "b"}}, false});
  start();
  const auto other = host_.add_caller("other", false);
  // Each thread writes only its own answer, and both are read after the joins, so no lock is
  // needed.
  Answer a, b;
  std::thread first = kivo::test_support::fiber_thread([&] {
    a = run({{"code", "print('a')"}, {"output_dirs", json::array{"/out"}}}, host_.caller);
  });
  std::thread second = kivo::test_support::fiber_thread([&] {
    b = run({{"code", "print('b')"}, {"output_dirs", json::array{"/out"}}}, other);
  });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // Both runs watch /out at the same time. One artifact here, and the right name in each answer,
  // show that neither caller sees the other's file.
  EXPECT_EQ(a.data().at("artifacts").as_array().size(), 1u);
  EXPECT_EQ(a.data().at("artifacts").at(0).at("name"), "a.txt");
  EXPECT_EQ(b.data().at("artifacts").at(0).at("name"), "b.txt");
  EXPECT_EQ(fake_.created().size(), 2u);
  EXPECT_EQ(fake_.killed().size(), 2u);
}

}  // namespace
}  // namespace kivo::code_interpreter
