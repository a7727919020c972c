// What the server refuses on the head of a request, over real sockets: framing it cannot
// read, a missing or repeated Host, encoded slashes as separators, callers refused by a
// head check, bodies beyond the in-flight budget, and answers held by callers that do not read
// them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fiber/fiber.h"
#include "platform/request/context.h"
#include "platform/web/server.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::web {
namespace {

using kivo::testing::RawClient;

std::string post(std::string_view path, std::string_view extra, std::string_view body = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(app_, options);
    server_->start();
  }
  RawClient client() { return RawClient(server_->port()); }

  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::unique_ptr<Server> server_;
};

TEST_F(LimitsTest, TransferEncodingOtherThanOneFinalChunkedIsRefusedAndNotReadOn) {
  std::atomic<int> served{0};
  app_->route("POST", "/p", [&](Request& r) {
    ++served;
    return text_response(200, r.body);
  });
  app_->route("GET", "/hidden", [&](Request&) {
    ++served;
    return text_response(200, "hidden");
  });
  start();
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: t\r\n\r\n";
  for (std::string coding :
       {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, identity\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    RawClient c = client();
    c.send(post("/p", coding, hidden));
    auto r = c.read_response();
    ASSERT_TRUE(r) << coding;
    EXPECT_EQ(r->status, 400) << coding;
    EXPECT_EQ(r->header("connection"), "close") << coding;
    EXPECT_TRUE(c.wait_closed()) << coding;
  }
  EXPECT_EQ(served, 0);  // the GET inside the bodies never got its own answer

  RawClient ok = client();
  ok.send(post("/p", "Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"));
  auto r = ok.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
}

TEST_F(LimitsTest, HostIsRequiredOnceInHttp11AndMustBeWellFormed) {
  app_->route("GET", "/h", [](Request&) { return text_response(200, "ok"); });
  start();
  struct Case {
    const char* what;
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"1.1 without Host", "GET /h HTTP/1.1\r\n\r\n", 400},
      {"1.1 with two Host", "GET /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"1.0 with two Host", "GET /h HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"1.0 without Host", "GET /h HTTP/1.0\r\n\r\n", 200},
      {"1.1 with one Host", "GET /h HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"space", "GET /h HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"slash", "GET /h HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"open bracket", "GET /h HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"user info", "GET /h HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"list", "GET /h HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"port not a number", "GET /h HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
      {"bad escape", "GET /h HTTP/1.1\r\nHost: a%2\r\n\r\n", 400},
      {"1.0 malformed", "GET /h HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
      {"name and port", "GET /h HTTP/1.1\r\nHost: api.example.com:8080\r\n\r\n", 200},
      {"IPv4 and port", "GET /h HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", 200},
      {"IPv6 and port", "GET /h HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200},
      {"empty", "GET /h HTTP/1.1\r\nHost:\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawClient client = this->client();
    client.send(c.request);
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_TRUE(client.wait_closed()) << c.what;
    }
  }
}

TEST_F(LimitsTest, EncodedSlashNeverSeparatesSegments) {
  app_->route("GET", "/api/sql/integration-exists",
              [](Request&) { return text_response(200, "exists"); });
  app_->route("GET", "/files/{name}",
              [](Request& r) { return text_response(200, r.path_params["name"]); });
  start();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/api%2fsql%2fintegration-exists", 404, nullptr},
      {"/api/sql%2Fintegration-exists", 404, nullptr},
      {"/api/sql/integration-exists", 200, "exists"},
      {"/files/a%2Fb", 200, "a/b"},
      {"/files/a%20b", 200, "a b"},
  };
  RawClient c = client();
  for (const auto& k : cases) {
    c.send("GET " + std::string(k.target) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.target;
    if (k.body) {
      EXPECT_EQ(r->body, k.body) << k.target;
    }
  }
}

TEST_F(LimitsTest, HeadCheckRefusesBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  std::atomic<int> checked{0};
  auto key_check = [&](const Request& r) -> std::optional<Response> {
    ++checked;
    if (r.header("x-api-key") == "good") return std::nullopt;
    return error_response(401, "Invalid API key.");
  };
  app_->route(
      "POST", "/guarded",
      [&](Request& r) {
        ++handled;
        if (auto refused = key_check(r)) return *refused;
        return text_response(200, std::to_string(r.body.size()));
      },
      key_check);
  start();

  // A refused caller gets its answer after the head alone; the 30 MB it announced is never sent.
  RawClient refused = client();
  refused.send(post("/guarded", "Content-Length: 31457280\r\n"));
  auto r = refused.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(boost::json::parse(r->body), boost::json::parse(R"({"detail": "Invalid API key."})"));
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(refused.wait_closed());

  // With Expect: 100-continue, no 100 before the checks pass.
  RawClient waiting = client();
  waiting.send(post("/guarded", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  auto answer = waiting.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);

  RawClient accepted = client();
  accepted.send(
      post("/guarded", "X-Api-Key: good\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"));
  auto go_on = accepted.read_response();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  accepted.send("hello");
  auto done = accepted.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "5");
  EXPECT_EQ(handled, 1);

  // A body that came with its head goes straight to the handler, which checks it itself.
  RawClient whole = client();
  whole.send(post("/guarded", "Content-Length: 2\r\n", "hi"));
  auto direct = whole.read_response();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 401);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(checked, 5);  // three heads checked early, two by the handler
}

TEST_F(LimitsTest, UnroutedRequestsAreRefusedWithoutReadingTheBody) {
  app_->route("POST", "/token", [](Request& r) { return text_response(200, r.body); });
  auto sub = std::make_shared<App>();
  sub->route("POST", "/mcp", [](Request& r) { return text_response(200, r.body); });
  app_->mount("/plugin", sub);
  auto rewriting = std::make_shared<App>();
  rewriting->before([](Request&) -> std::optional<Response> { return std::nullopt; });
  app_->mount("/rewritten", rewriting);
  start();
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"unknown path", post("/nowhere", "Content-Length: 31457280\r\n"), 404},
      {"wrong method", "PUT /token HTTP/1.1\r\nHost: t\r\nContent-Length: 31457280\r\n\r\n", 405},
      {"unknown path in a mount", post("/plugin/other", "Content-Length: 31457280\r\n"), 404},
      {"announced continue", post("/nowhere", "Content-Length: 5\r\nExpect: 100-continue\r\n"),
       404},
  };
  for (const auto& c : cases) {
    RawClient client = this->client();
    client.send(c.head);
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->header("connection"), "close") << c.what;
    EXPECT_TRUE(client.wait_closed()) << c.what;
  }

  // Middleware may rewrite the path, so such an app reads the body before it answers.
  RawClient rewritten = client();
  rewritten.send(post("/rewritten/x", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  auto go_on = rewritten.read_response();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  rewritten.send("hello");
  auto answer = rewritten.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
}

TEST_F(LimitsTest, BodiesBeyondTheInFlightBudgetGet503AtOnce) {
  app_->route("POST", "/up",
              [](Request& r) { return text_response(200, std::to_string(r.body.size())); });
  ServerOptions o;
  o.max_body_bytes_in_flight = 300 * 1024;
  start(o);
  // Holds 200 KiB of the budget while its body is still to come; the 100 answer comes once
  // the share is claimed.
  RawClient holder = client();
  holder.send(post("/up", "Content-Length: 204800\r\nExpect: 100-continue\r\n"));
  auto go_on = holder.read_response();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  // A second large body would pass the budget: 503 at once, its body never read.
  RawClient large = client();
  large.send(post("/up", "Content-Length: 204800\r\n"));
  auto busy = large.read_response();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("connection"), "close");
  EXPECT_NE(busy->body.find("Server busy"), std::string::npos) << busy->body;
  EXPECT_TRUE(large.wait_closed());
  RawClient probe = client();
  // Small bodies are still served.
  probe.send(post("/up", "Content-Length: 3\r\n", "abc"));
  auto small = probe.read_response();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "3");
  // Once the holder's body is complete and answered, its share is free again.
  holder.send(std::string(204800, 'x'));
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "204800");
  // The share is given back as the holder's session finishes its answer, which may be a moment
  // after the answer has reached the client.
  std::optional<kivo::testing::WireResponse> r;
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawClient after = client();
    after.send(post("/up", "Content-Length: 204800\r\n", std::string(204800, 'y')));
    r = after.read_response();
    if (!r || r->status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A peer that holds as many connections with an unfinished head as allowed has a new
// connection closed at once when its head is unfinished too; a whole request from it, however
// many at once and however long its head, counts for nothing and is served.
TEST_F(LimitsTest, APeerWithTooManyUnfinishedHeadsHasItsNewConnectionsClosed) {
  app_->route("GET", "/h", [](Request&) { return text_response(200, "ok"); });
  ServerOptions o;
  o.max_unfinished_heads_per_peer = 3;
  start(o);
  const std::string whole_request = "GET /h HTTP/1.1\r\nHost: t\r\n\r\n";
  // Longer than one read of the socket: it comes whole, in more than one read.
  const std::string long_head =
      "GET /h HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(12000, 'x') + "\r\n\r\n";
  std::vector<RawClient> burst;
  for (int i = 0; i < 20; ++i) {
    burst.push_back(client());
    burst.back().send(i % 2 == 0 ? whole_request : long_head);
  }
  for (RawClient& c : burst) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << "a whole request of a burst was refused";
    EXPECT_EQ(r->status, 200);
  }

  std::vector<RawClient> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(client());
    slow.back().send("GET /h HTTP/1.1\r\nHo");
  }
  // Once the server has read those, a new connection with an unfinished head is closed.
  auto refused = [&] {
    RawClient c = client();
    c.send("GET /h HTTP/1.1\r\nHo");
    return c.wait_closed(std::chrono::milliseconds(500));
  };
  bool closed = false;
  for (int attempt = 0; attempt < 50 && !closed; ++attempt) closed = refused();
  EXPECT_TRUE(closed) << "a peer with 3 unfinished heads got a fourth one held";
  for (const std::string& request : {whole_request, long_head}) {
    RawClient c = client();
    c.send(request);
    auto r = c.read_response();
    ASSERT_TRUE(r) << "a whole request of a peer at its bound was closed unanswered";
    EXPECT_EQ(r->status, 200);
  }

  // One head finished: the peer has room again for one that comes in parts.
  slow[0].send("st: t\r\n\r\n");
  auto r = slow[0].read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  RawClient again = client();
  again.send("GET /h HTTP/1.1\r\nHo");
  EXPECT_FALSE(again.wait_closed(std::chrono::milliseconds(300)))
      << "the peer's unfinished head was refused with room left";
  again.send("st: t\r\n\r\n");
  auto served = again.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// A request still in its handler when the shutdown grace ends was read whole: its work is
// cancelled and it is answered 503, never closed unanswered.
TEST_F(LimitsTest, ARequestStillInItsHandlerAfterTheShutdownGraceIsAnswered503) {
  std::atomic<bool> entered{false};
  app_->route("GET", "/stuck", [&](Request&) -> Response {
    entered = true;
    while (!kivo::request::cancelled()) kivo::fiber::sleep_for(std::chrono::milliseconds(10));
    throw std::runtime_error("gave up");
  });
  ServerOptions o;
  o.shutdown_grace = std::chrono::milliseconds(200);
  start(o);
  RawClient c = client();
  c.send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread stopper([&] { server_->stop(); });
  auto r = c.read_response();
  c.close();
  stopper.join();
  ASSERT_TRUE(r) << "closed unanswered at the end of the grace";
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(r->header("retry-after"), "1");
  EXPECT_NE(r->body.find("Server shutting down"), std::string::npos) << r->body;
}

constexpr std::size_t MIB = std::size_t(1) << 20;

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Callers that ask for large answers and never read them: /big/{n} answers n MiB made for
// each request, /doc one shared text of 4 MiB.
class AnswerBoundTest : public LimitsTest {
 protected:
  AnswerBoundTest() {
    app_->route("GET", "/big/{mib}", [](Request& r) {
      return text_response(200, std::string(std::stoul(r.path_params.at("mib")) * MIB, 'a'));
    });
    auto doc = std::make_shared<const std::string>(4 * MIB, 'd');
    app_->route("GET", "/doc", [doc](Request&) { return shared_response(200, doc, "text/plain"); });
  }
  // Sends each request on a new connection and leaves the answers unread, long enough for the
  // server to have started sending each.
  std::vector<RawClient> idle_readers(const std::vector<std::string>& paths) {
    std::vector<RawClient> out;
    for (const std::string& path : paths) {
      out.push_back(client());
      out.back().send(get(path));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // Whether the caller can still read its whole answer.
  static bool whole(RawClient& c, std::size_t bytes) {
    auto r = c.read_response(false, std::chrono::seconds(10));
    return r && r->status == 200 && r->body.size() == bytes;
  }
};

// Reads an answer a little at a time, as a slow client does, on a thread of its own.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, std::string path, std::size_t body_bytes)
      : thread_([this, port, path = std::move(path), body_bytes] { run(port, path, body_bytes); }) {
  }
  ~SlowReader() { finish(); }
  std::size_t received() const { return received_; }
  // Waits for the end of the answer, or of the connection; the body bytes it got.
  std::size_t finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // 64 KiB every 5 ms, about 12 MB/s, until the body is in or the connection ends.
  void run(std::uint16_t port, const std::string& path, std::size_t body_bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const std::string request = get(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string head;
      std::size_t body = 0;
      std::vector<char> chunk(64 * 1024);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (body < body_bytes && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        std::size_t taken = static_cast<std::size_t>(n);
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(chunk.data(), taken);
          const std::size_t end = head.find("\r\n\r\n");
          taken = end == std::string::npos ? 0 : head.size() - (end + 4);
        }
        body += taken;
        received_ = body;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(fd);
  }

  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// Past the bound the answers that have waited longest for their reader to take bytes are closed:
// not the biggest, which is being read and keeps its place.
TEST_F(AnswerBoundTest, PastTheBoundTheLongestStalledAnswersAreClosedNotOneBeingRead) {
  ServerOptions o;
  o.max_answer_bytes_in_flight = 24 * MIB;
  start(o);
  SlowReader reading(server_->port(), "/big/16", 16 * MIB);
  while (reading.received() < MIB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Each one past the bound stalls for a while before the next comes: the next closes it.
  const auto stall = std::chrono::milliseconds(400);
  std::vector<RawClient> stalled = idle_readers({"/big/8"});
  std::this_thread::sleep_for(stall);
  stalled.push_back(client());
  stalled.back().send(get("/big/8"));  // 32 MiB held with it
  std::this_thread::sleep_for(stall);
  RawClient reader = client();
  reader.send(get("/big/4"));

  EXPECT_TRUE(whole(reader, 4 * MIB));
  EXPECT_EQ(reading.finish(), 16 * MIB) << "the answer being read was cut";
  for (RawClient& c : stalled) EXPECT_FALSE(whole(c, 8 * MIB)) << "a stalled answer was kept";
}

// A shared body costs the server no copy per caller: many callers that do not read it hold
// nothing of the bound, and answers made per request still fit beside them.
TEST_F(AnswerBoundTest, ASharedBodyHeldByManyIdleReadersTakesNoneOfTheBound) {
  ServerOptions o;
  o.max_answer_bytes_in_flight = 6 * MIB;
  start(o);
  std::vector<RawClient> readers = idle_readers(std::vector<std::string>(8, "/doc"));
  std::vector<RawClient> own = idle_readers({"/big/4"});
  RawClient reader = client();
  reader.send(get("/doc"));
  EXPECT_TRUE(whole(reader, 4 * MIB));
  for (RawClient& c : readers) EXPECT_TRUE(whole(c, 4 * MIB));
  EXPECT_TRUE(whole(own[0], 4 * MIB)) << "the one answer of its own, within the bound, was closed";
}

// Near the bound an answer is sent under the shorter time-out: a caller that does not read
// it loses it; far from the bound it waits.
TEST_F(AnswerBoundTest, NearTheBoundAnUnreadAnswerTimesOutSooner) {
  ServerOptions o;
  o.max_answer_bytes_in_flight = 8 * MIB;
  o.pressed_send_timeout = std::chrono::milliseconds(300);
  start(o);
  struct Case {
    const char* path;
    std::size_t bytes;
    bool kept;
  };
  for (const Case& k : {Case{"/big/2", 2 * MIB, true}, Case{"/big/7", 7 * MIB, false}}) {
    std::vector<RawClient> c = idle_readers({k.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(whole(c[0], k.bytes), k.kept) << k.path;
  }
}

TEST(ParseRequestBytes, RefusesAndAcceptsAsTheServerDoes) {
  ServerOptions o;
  o.max_body_bytes = 16;
  struct Case {
    const char* what;
    std::string bytes;
    ParsedRequest::Outcome outcome;
    int status;
  };
  using O = ParsedRequest::Outcome;
  const Case cases[] = {
      {"plain", "GET /a%2Fb/c?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", O::request, 0},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: t\r\n", O::incomplete, 0},
      {"incomplete body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab",
       O::incomplete, 0},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", O::refused,
       400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", O::refused, 400},
      {"body too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", O::refused,
       413},
      {"garbage", "GARBAGE\r\n\r\n", O::refused, 400},
  };
  for (const auto& c : cases) {
    ParsedRequest p = parse_request_bytes(c.bytes, o);
    EXPECT_EQ(p.outcome, c.outcome) << c.what;
    EXPECT_EQ(p.status, c.status) << c.what;
  }
  std::string two =
      "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
  std::string next = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  ParsedRequest first = parse_request_bytes(two + next, o);
  ASSERT_EQ(first.outcome, O::request);
  EXPECT_EQ(first.request.body, "hi");
  EXPECT_EQ(first.consumed, two.size());
  ParsedRequest plain = parse_request_bytes(cases[0].bytes, o);
  EXPECT_EQ(plain.request.path, "/a%2Fb/c");
  EXPECT_EQ(plain.request.raw_query, "x=1");
}

}  // namespace
}  // namespace kivo::web
