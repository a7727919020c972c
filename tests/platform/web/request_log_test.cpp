// What the server logs of each request: an id taken from the caller or made, answered in
// X-Request-Id and carried on every line logged for the request; one access line per request
// (never its query); answers of 500 and above with their reason, access lines on or off.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "platform/fiber/fiber.h"
#include "platform/log/logger.h"
#include "platform/web/server.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::web {
namespace {

using kivo::testing::RawClient;
using kivo::testing::WireResponse;

// Keeps each formatted line, as the server's escaping formatter writes it.
class CapturedLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds while it calls sink_it_, and returns a copy, so a test
  // can walk the lines while server threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Runs with mutex_ already held by base_sink, so it must not lock it again. The formatter has to
  // end each line with exactly one byte, since one byte is cut off.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    lines_.emplace_back(out.data(), out.size() - 1);  // without the line end
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Puts one capturing sink in place of the sinks of the two loggers involved, for the life of a
// test. The swap is done before a server exists, because spdlog does not guard a logger's sink
// list against threads that are logging.
class RequestLogTest : public ::testing::Test {
 protected:
  RequestLogTest() {
    // The pattern has the level, the logger's name and the message but no time, so tests can
    // compare a line from its first character.
    sink_->set_formatter(kivo::log::escaping_formatter("%l [%n] %v"));
    for (const char* name : {"kivo.web", "test.handler"}) {
      auto logger = kivo::log::named(name);
      // The old sinks are copied before the next line overwrites them; the destructor puts them
      // back.
      kept_.emplace_back(logger, logger->sinks());
      logger->sinks() = {sink_};
      logger->set_level(spdlog::level::info);
    }
    app_->route("GET", "/work", [](Request&) {
      kivo::log::named("test.handler")->info("working");
      // Logs from inside run_blocking, to show that the request id follows the work there too.
      kivo::fiber::run_blocking([] { kivo::log::named("test.handler")->warn("blocking call"); });
      kivo::request::current()->client_id = "client-7";
      return text_response(200, "done");
    });
    app_->route("GET", "/fails",
                [](Request&) { return error_response(500, "GITHUB_API_KEY is not set"); });
  }
  ~RequestLogTest() override {
    // The server goes before the sinks are put back, so that it is not logging while the lists
    // change.
    server_.reset();
    for (auto& [logger, sinks] : kept_) logger->sinks() = sinks;
  }

  void start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which get() then asks the server for. A host or
    // port set by the caller is overwritten.
    options.port = 0;
    server_ = std::make_unique<Server>(app_, options);
    server_->start();
  }
  // Opens a new connection for each call. Text in extra must be whole header lines, each with its
  // CRLF, as only the blank line is added after it. Without an answer the test is marked failed
  // and an empty response returned, so callers need no check.
  WireResponse get(const std::string& target, const std::string& extra = "") {
    RawClient c(server_->port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    auto r = c.read_response();
    EXPECT_TRUE(r) << target;
    return r.value_or(WireResponse{});
  }
  // The lines that hold `text`, once at least `count` of them have been logged (the access
  // line is written once the answer is sent).
  std::vector<std::string> lines_with(const std::string& text, std::size_t count = 1) {
    std::vector<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Looks at least once, and with a count of 0 exactly once, since 0 lines are already enough.
    // That is how tests ask for absence without waiting. After five seconds it returns what it
    // has, and the caller's size check fails.
    do {
      found.clear();
      for (const std::string& line : sink_->lines())
        if (line.find(text) != std::string::npos) found.push_back(line);
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }

  std::shared_ptr<CapturedLines> sink_ = std::make_shared<CapturedLines>();
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, std::vector<spdlog::sink_ptr>>> kept_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::unique_ptr<Server> server_;
};

// A made id is exactly 16 lowercase hexadecimal digits, so an empty or missing header does not
// pass.
bool made_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(RequestLogTest, RequestIdsAreTakenWhenTheyFitAndMadeOtherwise) {
  start();
  struct Case {
    std::string sent;  // the X-Request-Id line, "" for none
    bool kept;
  };
  const std::string longest(128, 'x');
  // The length limit is tried on both sides: 128 characters are kept, 129 are replaced. Five of
  // the seven cases end in a made id, the last because no header is sent.
  const Case cases[] = {
      {"abc-123.x:y_Z", true},
      {longest, true},
      {longest + "x", false},
      {"a b", false},
      {"a/b", false},
      {"a\"b", false},
      {"", false},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    const auto r = get("/work", c.sent.empty() ? "" : "X-Request-Id: " + c.sent + "\r\n");
    const std::string id = r.header("x-request-id").value_or("");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_TRUE(made_id(id)) << c.sent << " -> " << id;
      made.push_back(id);
    }
  }
  // Sorting brings equal ids together, so unique() returns the end only if all of them differ.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "a made id came twice";

  // Answers of the server's own, to heads it could not take, carry one too.
  RawClient bad(server_->port());
  bad.send("GET /work HTTP/1.1\r\n\r\n");  // no Host
  const auto refused = bad.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(made_id(refused->header("x-request-id").value_or("")));
}

TEST_F(RequestLogTest, EveryLineOfARequestCarriesItsIdAndTheAccessLineNoQuery) {
  start();
  const auto r = get("/work?token=secret-value", "X-Request-Id: req-1\r\n");
  EXPECT_EQ(r.status, 200);
  const auto access = lines_with("GET /work 200");
  ASSERT_EQ(access.size(), 1u);
  // The time taken varies from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(access[0].starts_with("info [kivo.web] request=req-1 GET /work 200 ")) << access[0];
  EXPECT_TRUE(access[0].ends_with(" ms client=client-7")) << access[0];
  EXPECT_EQ(lines_with("info [test.handler] request=req-1 working").size(), 1u);
  EXPECT_EQ(lines_with("warning [test.handler] request=req-1 blocking call").size(), 1u);
  // Checked after the access line has been waited for, so the line that could have held the query
  // is already there.
  EXPECT_TRUE(lines_with("secret-value", 0).empty());

  get("/nowhere", "X-Request-Id: req-2\r\n");
  EXPECT_EQ(lines_with("info [kivo.web] request=req-2 GET /nowhere 404 ").size(), 1u);
  get("/fails", "X-Request-Id: req-3\r\n");
  const auto five = lines_with("warning [kivo.web] request=req-3 GET /fails 500 ");
  ASSERT_EQ(five.size(), 1u);
  // The reason follows the time after a colon, and it is the detail the handler gave to
  // error_response.
  EXPECT_TRUE(five[0].ends_with(" ms: GITHUB_API_KEY is not set")) << five[0];
}

// The next request of a kept-alive connection starts with nothing of the one before: its own id,
// no client, and none of what the last handler saw or changed of its request.
TEST_F(RequestLogTest, ARequestOnAKeptConnectionCarriesNothingOfTheOneBefore) {
  std::shared_ptr<request::Context> held;
  auto sub = std::make_shared<App>();
  sub->route("POST", "/mark/{name}", [&held](Request& r) {
    kivo::request::current()->client_id = "client-9";
    // Shares ownership of the context, which therefore outlives its request. The server has to
    // give the next request a different one.
    held = r.state;
    r.set_header("x-added", "added");
    r.headers.emplace_back("x-more", std::string(300, 'm'));
    r.path_params["extra"] = "x";
    r.method = "MARKED";
    r.target = r.path = "/marked/" + std::string(40, 'p');
    r.raw_query = "marked=" + std::string(40, 'q');
    r.root_path += "/more";
    r.remote_address = "10.0.0.1";
    r.scheme = "https";
    // Moves the body out, so the request object is left without its buffer and the echoes that
    // follow must still get theirs right.
    return text_response(200, std::move(r.body));
  });
  sub->route("POST", "/echo", [](Request& r) { return text_response(200, r.body); });
  // Writes the request out as one string, so a single comparison finds any leftover. The word
  // "held" appears if this request was given the context kept above.
  sub->route("GET", "/seen", [&held](Request& r) {
    std::string seen = r.method + " " + r.target + " " + r.path + " ?" + r.raw_query + " " +
                       r.root_path + " " + r.scheme + " " + r.remote_address + " [" + r.body +
                       "] params=" + std::to_string(r.path_params.size());
    for (const auto& [name, value] : r.headers) seen += " " + name + "=" + value;
    seen += " client=" + r.state->client_id + (r.state == held ? " held" : "");
    return text_response(200, seen);
  });
  app_->mount("/sub", sub);
  start();
  RawClient c(server_->port());
  const auto echo = [&c](const std::string& body) {
    c.send("POST /sub/echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    const auto echoed = c.read_response();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, body);
  };
  echo("tiny");  // a small head first: the next one outgrows its room
  const std::string first_body(100, 'b');
  c.send("POST /sub/mark/one?q=1 HTTP/1.1\r\nHost: t\r\nX-Request-Id: req-1\r\nX-Long: " +
         std::string(500, 'l') + "\r\nContent-Length: 100\r\n\r\n" + first_body);
  const auto marked = c.read_response();
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->body, first_body);
  // A long body and then a short one: bytes left over from the 200 would show up behind the five
  // of "short".
  echo(std::string(200, 'e'));
  echo("short");
  c.send("GET /sub/seen HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto seen = c.read_response();
  ASSERT_TRUE(seen);
  // The mount splits the target /sub/seen into the root path /sub and the path /seen. Host is the
  // one header sent, and nothing follows "client=".
  EXPECT_EQ(seen->body, "GET /sub/seen /seen ? /sub http 127.0.0.1 [] params=0 Host=t client=");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->client_id, "client-9");  // a context kept by a handler is left alone

  c.send("GET /work HTTP/1.1\r\nHost: t\r\nX-Request-Id: req-2\r\n\r\n");
  ASSERT_TRUE(c.read_response());
  c.send("GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  const std::string id = r->header("x-request-id").value_or("");
  EXPECT_TRUE(made_id(id)) << id;
  // The made id picks out this request's line. It must end at the time, although /work set a
  // client on the same connection just before.
  const auto access = lines_with("request=" + id + " GET /nowhere 404 ");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_TRUE(access[0].ends_with(" ms")) << access[0];
}

TEST_F(RequestLogTest, WithAccessLinesOffOnlyAnswersOf500AndAboveAreLogged) {
  ServerOptions options;
  options.access_log = false;
  start(options);
  get("/work", "X-Request-Id: off-1\r\n");
  get("/nowhere", "X-Request-Id: off-2\r\n");
  get("/fails", "X-Request-Id: off-3\r\n");
  // The 500 was requested last, and its line is waited for before the two absent ones are looked
  // for.
  const auto five = lines_with("[kivo.web] request=off-3 GET /fails 500 ");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_TRUE(five[0].ends_with(": GITHUB_API_KEY is not set")) << five[0];
  EXPECT_TRUE(lines_with("[kivo.web] request=off-1", 0).empty());
  EXPECT_TRUE(lines_with("[kivo.web] request=off-2", 0).empty());
  EXPECT_EQ(lines_with("[test.handler] request=off-1 working").size(), 1u);
}

}  // namespace
}  // namespace kivo::web
