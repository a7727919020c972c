/*
 * Runs a real Server on a loopback port and talks to it through a raw socket, so that requests can
 * be pipelined, cut short or malformed and answers compared byte for byte. A test adds its routes
 * to the shared App, starts the server, then sends text and reads parsed answers back. Handlers
 * signal the test through atomics, waiters and promises, which fixes the order of events where
 * timing matters. Together the tests cover framing, limits, deadlines, streaming, handler errors
 * and shutdown.
 */
#include "platform/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fiber/fiber.h"
#include "platform/request/context.h"

namespace kivo::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the limit passes. The last call after the deadline catches a
// condition that came true while this thread was not running.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

struct WireResponse {
  std::string head;  // as sent, from the status line to the last header line
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
  // Returns the first header of that name in any letter case, so a repeated name has to be checked
  // through headers or head.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

// A deliberately small HTTP/1.1 client on a raw socket, so tests control every byte.
class RawClient {
 public:
  // A failed connect does not throw. It is kept for connected(), which the shutdown tests use to
  // see that the port no longer accepts.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The object owns the descriptor, so it must not be copied: both copies would close it. client()
  // returns a temporary, which C++17 builds directly in the caller's variable.
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops because a send may take only part of the data. MSG_NOSIGNAL keeps a connection closed by
  // the server from ending the test process with SIGPIPE. On an error the rest is dropped, and the
  // test learns of it when it reads.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; nothing when the connection ends first.
  std::optional<WireResponse> read_response(bool head = false) {
    std::size_t end;
    // Bytes beyond this response stay in buf_ for the next call, which is how pipelined answers
    // are read one at a time.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    WireResponse r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.head = head_text;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    r.status = std::stoi(head_text.substr(9, 3));
    std::size_t line = head_text.find("\r\n");
    // line stands at the CRLF before the next header. The last header has no CRLF behind it,
    // because the head was cut before the blank line, so it runs to the end of the text.
    while (line != std::string::npos) {
      std::size_t next = head_text.find("\r\n", line + 2);
      std::string h = head_text.substr(
          line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      std::size_t colon = h.find(':');
      // Expects one space after the colon: in "Allow: POST" the colon is at 5 and the value starts
      // at 7.
      r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
      line = next;
    }
    // These answers have no body even when they carry a Content-Length. The caller must pass head
    // for a HEAD request, or this would wait for bytes that do not come.
    if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
    if (auto te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
      r.chunked = true;
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Waits for the size line, the data and both their line ends. For "5\r\nhello\r\n" eol is
        // 1, and 1 + 2 + 5 + 2 gives the full 10 bytes.
        while (buf_.size() < eol + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        // The chunk of size 0 ends the body. A stream cut off before it yields no response at all,
        // which tests use to detect a broken stream.
        if (size == 0) return r;
      }
    }
    // An answer with neither chunks nor a length is returned with an empty body; it is not read
    // until the connection closes.
    std::size_t length = std::stoul(r.header("content-length").value_or("0"));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True once the server has closed the connection (end of stream or reset).
  bool wait_closed(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // fill() fails both on a quiet 50 ms and on a closed connection; closed_ tells the two
      // apart. Data that still arrives is kept in buf_, and the wait goes on.
      if (!fill(50ms)) {
        if (closed_) return true;
      }
    }
    return false;
  }

 private:
  // Waits for input, then makes one recv, so a caller loops until it has enough. False means that
  // nothing came in time or that the connection has ended.
  bool fill(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Set once recv reports the end of the stream or an error, and not by a time-out.
  bool closed_ = false;
  std::string buf_;
};

// Text in extra must be whole header lines, each ending in CRLF, because the blank line that ends
// the head is added directly after it.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Holds the App that a test fills with routes and the Server that start() creates from it. The
// server is declared last and is therefore destroyed first. Port 0 has the system choose a free
// port, so tests running side by side do not collide.
class ServerTest : public ::testing::Test {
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

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  app_->route("GET", "/echo/{word}", [](Request& r) {
    return text_response(200, r.path_params["word"] + " " + r.query_param("q").value_or("-") + " " +
                                  r.remote_address);
  });
  app_->route("POST", "/len",
              [](Request& r) { return text_response(200, std::to_string(r.body.size())); });
  start();
  RawClient c = client();
  // All four requests go out in one piece, before any answer is read. HEAD is served by the GET
  // route.
  c.send(get("/echo/one?q=1") + get("/echo/two") +
         "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
         "HEAD /echo/three HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = c.read_response();
  auto b = c.read_response();
  auto p = c.read_response();
  auto h = c.read_response(true);
  ASSERT_TRUE(a && b && p && h);
  EXPECT_EQ(a->body, "one 1 127.0.0.1");
  EXPECT_EQ(b->body, "two - 127.0.0.1");
  EXPECT_EQ(p->body, "5");
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-length"), "17");  // length of "three - 127.0.0.1"

  // Also shows that no body followed the HEAD answer, since its bytes would be taken for the start
  // of this one.
  c.send(get("/missing"));
  auto missing = c.read_response();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(boost::json::parse(missing->body), boost::json::parse(R"({"detail": "Not Found"})"));
  c.send("DELETE /len HTTP/1.1\r\nHost: t\r\n\r\n");
  auto wrong = c.read_response();
  ASSERT_TRUE(wrong);
  // The path exists but has no DELETE route, so the answer is 405 and names the method that would
  // work, not 404.
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->header("allow"), "POST");
}

// A request sent while the one before it is being handled waits in the connection's input: it
// neither cancels the first nor is lost, and both are answered in turn on the same connection.
TEST_F(ServerTest, ARequestSentDuringAHandlerIsServedAfterIt) {
  fiber::Waiter release;
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  app_->route("GET", "/slow", [&](Request&) {
    // Set before the wait, so the test sends its second request only once the handler is running.
    entered = true;
    release.wait();
    // Read after the second request has arrived, when input on the connection could have been
    // mistaken for the caller leaving.
    cancelled = request::cancelled();
    return text_response(200, "slow");
  });
  app_->route("GET", "/fast", [](Request&) { return text_response(200, "fast"); });
  start();
  RawClient c = client();
  c.send(get("/slow"));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  c.send(get("/fast"));
  std::this_thread::sleep_for(100ms);  // the second request reaches the server meanwhile
  release.wake();
  auto first = c.read_response();
  auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "slow");
  EXPECT_EQ(second->body, "fast");
  EXPECT_FALSE(cancelled.load());
  c.send(get("/fast"));
  auto third = c.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "fast");
}

// A process that a handler starts holds none of the server's sockets: a connection the server
// closes must not stay open in the child.
TEST_F(ServerTest, ChildProcessesInheritNoServerSocket) {
  app_->route("GET", "/child", [](Request&) {
    std::string out;
    // The listing shows the descriptors of ls itself, where Linux writes a socket as
    // "socket:[number]". The server's listening socket and this connection are both open while it
    // runs.
    FILE* pipe = ::popen("ls -l /proc/self/fd", "r");
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return text_response(200, out);
  });
  start();
  RawClient c = client();
  c.send(get("/child"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("socket:"), std::string::npos) << r->body;
}

TEST_F(ServerTest, ExpectContinueThenBody) {
  app_->route("PUT", "/up", [](Request& r) { return text_response(200, r.body); });
  start();
  RawClient c = client();
  c.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto go_on = c.read_response();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  // The body is held back until the 100 has been read, so a server that waited for the body first
  // would leave the test without its answer.
  c.send("abc");
  auto done = c.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "abc");
  // A body sent with its head, without waiting: the caller is still told to go on.
  c.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nxyz");
  auto early = c.read_response();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 100);
  auto taken = c.read_response();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, "xyz");
}

TEST_F(ServerTest, RefusesOversizedAndMalformedRequests) {
  app_->route("POST", "/p", [](Request&) { return text_response(200, "ok"); });
  ServerOptions o;
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  start(o);
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* detail;
  };
  // Limits here are 1024 bytes of body and 2048 of header. The chunked body declares no total; its
  // one chunk is 800 in hexadecimal, which is 2048 bytes, so the server must count as it reads. In
  // each case the answer has to reach the client before the connection closes, even when unwanted
  // body bytes were sent.
  const Case cases[] = {
      {"declared body too large",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 413,
       "Request Entity Too Large"},
      {"chunked body too large",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'x') + "\r\n0\r\n\r\n",
       413, "Request Entity Too Large"},
      {"header too large", get("/p", "X-Big: " + std::string(4000, 'h') + "\r\n"), 431,
       "Request Header Fields Too Large"},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, "Bad Request"},
      {"bad content length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400,
       "Bad Request"},
  };
  for (const auto& c : cases) {
    // The variable hides the member function of the same name, hence this->.
    RawClient client = this->client();
    client.send(c.request);
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->header("content-type"), "application/json") << c.what;
    EXPECT_EQ(boost::json::parse(r->body), (boost::json::object{{"detail", c.detail}})) << c.what;
    EXPECT_TRUE(client.wait_closed()) << c.what;
  }
  RawClient ok = client();
  ok.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'));
  auto r = ok.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // exactly at the limit is fine
}

TEST_F(ServerTest, SlowClientsAreDisconnectedAfterTimeouts) {
  ServerOptions o;
  o.header_timeout = 200ms;
  o.body_timeout = 200ms;
  o.idle_timeout = 200ms;
  app_->route("POST", "/p", [](Request&) { return text_response(200, "ok"); });
  start(o);
  // The four connections are opened together, so their 200 ms waits overlap. They stop at
  // different points: before any byte, inside the head, after 3 of 10 body bytes, and after a
  // complete exchange.
  RawClient silent = client();
  RawClient half_header = client();
  half_header.send("GET /p HTTP/1.1\r\nHost: t\r\n");
  RawClient half_body = client();
  half_body.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  RawClient idle = client();
  idle.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(idle.read_response());
  EXPECT_TRUE(silent.wait_closed());
  // Cut by its deadline: closed without an answer.
  EXPECT_FALSE(half_header.read_response());
  EXPECT_TRUE(half_header.wait_closed());
  EXPECT_FALSE(half_body.read_response());
  EXPECT_TRUE(half_body.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
}

// The head as sent: the status line, the handler's headers (values trimmed, a repeated name kept
// beside its first, framing headers and its own request id replaced by the server's), the request
// id, then the framing and Connection headers as the exchange needs them. Streamed answers and
// refusals of a head check (which close the connection) are framed each their own way.
TEST_F(ServerTest, AnswerHeadsAreWrittenAsBefore) {
  // Adds the same awkward headers to any answer, so plain, streamed and refused ones can be held
  // to the same expected text. Handlers capture it by value.
  const auto with_headers = [](Response out) {
    out.headers = {{"Set-Cookie", "a=1"},        {"x-note", " \tpadded\t "},
                   {"set-cookie", "b=2"},        {"X-Request-Id", "mine"},
                   {"Content-Length", "99"},     {"connection", "keep-alive"},
                   {"Transfer-Encoding", "gzip"}};
    return out;
  };
  app_->route({"GET", "POST"}, "/h/{status}", [with_headers](Request& r) {
    return with_headers(text_response(std::stoi(r.path_params["status"]), "hello"));
  });
  app_->route({"GET", "HEAD"}, "/s/{kind}", [with_headers](Request& r) {
    Response out =
        with_headers(streamed("text/plain", [](ChunkSink& sink) { sink.write("hello"); }));
    // Five is the length of "hello". Without this the answer has no known size and takes the
    // chunked path.
    if (r.path_params["kind"] == "sized") out.stream_length = 5;
    return out;
  });
  // The last argument is a check that sees the request by its head. It returns a response here, so
  // the request is refused while its 9-byte body is still unsent, and the "ok" handler does not
  // answer.
  app_->route(
      "POST", "/c", [](Request&) { return text_response(200, "ok"); },
      [with_headers](const Request&) -> std::optional<Response> {
        return with_headers(text_response(403, "hello"));
      });
  start();
  // The second cookie moves up beside the first, although the handler added it after x-note.
  const std::string handler_part = "Set-Cookie: a=1\r\nset-cookie: b=2\r\nx-note: padded\r\n";
  struct Case {
    std::string request;
    std::string head;
  };
  // The order of the lines counts. Plain answers have Connection before Content-Length, streamed
  // ones have the framing first. A 204 says length 0 and a 304 says none. HTTP/1.0 has no chunked
  // encoding, so a stream of unknown size gets no framing header there, and the keep-alive it
  // asked for is not granted.
  const Case cases[] = {
      {"GET /h/200 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + handler_part + "X-Request-Id: t-1\r\nContent-Length: 5"},
      {"GET /h/200 HTTP/1.0\r\nX-Request-Id: t-1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + handler_part +
           "X-Request-Id: t-1\r\nConnection: keep-alive\r\nContent-Length: 5"},
      {"HEAD /h/201 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + handler_part + "X-Request-Id: t-1\r\nContent-Length: 5"},
      {"GET /h/204 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + handler_part + "X-Request-Id: t-1\r\nContent-Length: 0"},
      {"HEAD /h/304 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n" + handler_part + "X-Request-Id: t-1"},
      {"POST /h/299 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n" + handler_part +
           "X-Request-Id: t-1\r\nContent-Length: 5"},
      {"GET /h/200 HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + handler_part +
           "X-Request-Id: t-1\r\nConnection: close\r\nContent-Length: 5"},
      {"GET /s/chunked HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + handler_part + "X-Request-Id: t-1\r\nTransfer-Encoding: chunked"},
      {"HEAD /s/chunked HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + handler_part +
           "X-Request-Id: t-1\r\nTransfer-Encoding: chunked\r\nConnection: close"},
      {"GET /s/sized HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + handler_part +
           "X-Request-Id: t-1\r\nContent-Length: 5\r\nConnection: close"},
      {"GET /s/sized HTTP/1.0\r\nX-Request-Id: t-1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + handler_part +
           "X-Request-Id: t-1\r\nContent-Length: 5\r\nConnection: keep-alive"},
      {"GET /s/chunked HTTP/1.0\r\nX-Request-Id: t-1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + handler_part + "X-Request-Id: t-1"},
      {"POST /c HTTP/1.1\r\nHost: t\r\nX-Request-Id: t-1\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n" + handler_part +
           "X-Request-Id: t-1\r\nConnection: close\r\nContent-Length: 5"},
      {"POST /c HTTP/1.0\r\nX-Request-Id: t-1\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.0 403 Forbidden\r\n" + handler_part + "X-Request-Id: t-1\r\nContent-Length: 5"},
  };
  for (const Case& k : cases) {
    RawClient c = client();
    c.send(k.request);
    auto r = c.read_response(k.request.starts_with("HEAD"));
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->head, k.head) << k.request;
  }
}

// Each read and write has its own deadline: a later one keeps a busy connection open past the
// first, an earlier one after a later one still closes an idle connection on time.
TEST_F(ServerTest, EachDeadlineHoldsAsItWasLastSet) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_timeout = 60s;  // answers are sent under it
  app_->route("GET", "/p", [](Request&) { return text_response(200, "ok"); });
  start(o);
  RawClient busy = client();
  const auto began = Clock::now();
  // Six pauses of 150 ms make 900 ms, three times the 300 ms limit, while each single pause stays
  // below it. The connection survives only if every exchange sets the deadline anew.
  for (int i = 0; i < 6; ++i) {
    busy.send(get("/p"));
    auto r = busy.read_response();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GT(Clock::now() - began, 3 * o.header_timeout);
  // Five seconds is far below the 60 s set for sending, so closing in time shows that the shorter
  // idle deadline replaced it.
  EXPECT_TRUE(busy.wait_closed(5s));  // the idle time-out, not the send one
}

// A connection that has begun a request head and not finished it holds no request to finish:
// shutdown closes it instead of waiting out its head deadline.
TEST_F(ServerTest, StopClosesConnectionsWithAnUnfinishedHead) {
  ServerOptions o;
  o.header_timeout = 60s;
  start(o);
  RawClient half_header = client();
  half_header.send("GET /p HTTP/1.1\r\nHost: t\r\n");
  std::this_thread::sleep_for(100ms);  // the server is reading the head
  const auto began = Clock::now();
  server_->stop();
  // Half the head deadline leaves room for a slow machine and still tells a prompt stop from one
  // that waited the deadline out.
  EXPECT_LT(Clock::now() - began, 30s);  // well before the head deadline
  EXPECT_TRUE(half_header.wait_closed());
}

TEST_F(ServerTest, StreamsChunkedAndStopsWhenClientLeaves) {
  std::atomic<bool> endless_done{false};
  std::atomic<int> written{0};
  app_->route("GET", "/stream", [](Request&) {
    return streamed("text/event-stream", [](ChunkSink& sink) {
      for (const char* part : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) sink.write(part);
    });
  });
  app_->route("GET", "/endless", [&](Request&) {
    return streamed("application/octet-stream", [&](ChunkSink& sink) {
      // Large blocks fill the socket buffers quickly when nobody reads. write() returns false once
      // the client has gone, which ends the loop and sets endless_done.
      std::string block(64 * 1024, 'z');
      while (sink.write(block)) ++written;
      endless_done = true;
    });
  });
  app_->route("GET", "/broken", [](Request&) {
    return streamed("text/plain", [](ChunkSink& sink) {
      sink.write("partial");
      // The head and the first chunk may already be sent, so the failure cannot become a 500. The
      // connection is cut instead, and the missing last chunk tells the client that the body is
      // incomplete.
      throw std::runtime_error("producer failed");
    });
  });
  start();
  RawClient c = client();
  c.send(get("/stream"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  c.send(get("/stream"));  // the connection is still usable
  ASSERT_TRUE(c.read_response());

  {
    RawClient leaver = client();
    leaver.send(get("/endless"));
    // Waits for the first successful write, so the client leaves a stream that is under way and
    // not one still starting.
    ASSERT_TRUE(eventually([&] { return written > 0; }));
  }  // closes without reading
  EXPECT_TRUE(eventually([&] { return endless_done.load(); }));

  RawClient b = client();
  b.send(get("/broken"));
  EXPECT_FALSE(b.read_response());  // cut off: no final chunk
  EXPECT_TRUE(b.wait_closed());
}

TEST_F(ServerTest, StreamsWithADeclaredLengthWithoutChunks) {
  // Builds a handler that writes the given parts under a declared length. Parts and length are
  // captured by value, because the handlers run after these calls have returned.
  const auto sized = [](std::vector<std::string> parts, std::uint64_t length) {
    return [parts, length](Request&) {
      Response r = streamed("application/pdf", [parts](ChunkSink& sink) {
        for (const auto& p : parts)
          if (!sink.write(p)) return;
      });
      r.stream_length = length;
      return r;
    };
  };
  // The parts hold 3 + 4 = 7 bytes, so the first route keeps its promise, the second writes two
  // more than declared and the third four fewer.
  app_->route("GET", "/sized", sized({"abc", "defg"}, 7));
  app_->route("GET", "/longer", sized({"abc", "defg"}, 5));
  app_->route("GET", "/shorter", sized({"abc"}, 7));
  start();
  RawClient c = client();
  c.send(get("/sized"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->header("content-length"), "7");
  EXPECT_EQ(r->body, "abcdefg");
  c.send(get("/sized"));  // the connection stays usable
  ASSERT_TRUE(c.read_response());

  for (const char* path : {"/longer", "/shorter"}) {
    RawClient bad = client();
    bad.send(get(path));
    auto cut = bad.read_response();
    // Accepts no response or a partial one, but not a complete 7-byte answer. The connection must
    // close in both cases, because the client could not tell where a next answer begins.
    EXPECT_FALSE(cut && cut->body.size() == 7 && cut->header("content-length") == "7") << path;
    EXPECT_TRUE(bad.wait_closed()) << path;
  }
}

TEST_F(ServerTest, HandlerErrorsAnswer500AndKeepServing) {
  app_->route("GET", "/boom",
              [](Request&) -> Response { throw std::runtime_error("db password=hunter2"); });
  app_->route("GET", "/split", [](Request&) {
    Response r = text_response(200, "x");
    // A line break inside a value would start a header line of its own. The whole answer is
    // replaced by a 500, and no Set-Cookie line may appear.
    r.headers.emplace_back("Location", "/a\r\nSet-Cookie: evil=1");
    return r;
  });
  start();
  RawClient c = client();
  // Both requests use one connection, so the second also shows that a failed handler leaves it
  // usable. The body must be the fixed text, without the exception's message.
  for (const char* path : {"/boom", "/split"}) {
    c.send(get(path));
    auto r = c.read_response();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, R"({"detail":"Internal Server Error"})") << path;
    EXPECT_FALSE(r->header("set-cookie")) << path;
  }
}

TEST_F(ServerTest, MultipartUploadEndToEnd) {
  app_->route("POST", "/upload", [](Request& r) {
    MultipartForm form = r.multipart();
    // at() throws if the form has no file.
    const UploadedFile& f = form.files.at(0);
    return text_response(200, form.field("name").value_or("") + ":" + f.filename.value_or("") +
                                  ":" + std::to_string(f.size) + ":" + f.read_all());
  });
  start();
  // The file's four bytes include a NUL, hence the explicit length, and end in a CRLF of their
  // own. Only the second CRLF, the one before the delimiter, is framing.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nreport\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string("\0\x01\r\n", 4) + "\r\n--XyZ--\r\n";
  RawClient c = client();
  c.send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "report:r.bin:4:" + std::string("\0\x01\r\n", 4));
  // The closing part "\r\n--XyZ--\r\n" is 11 bytes long, so removing 12 also takes the last byte
  // of the file. Content-Length matches the shorter body: the HTTP request is complete, and only
  // the multipart parser can object.
  std::string truncated = body.substr(0, body.size() - 12);
  c.send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: " +
      std::to_string(truncated.size()) + "\r\n\r\n" + truncated);
  auto bad = c.read_response();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(boost::json::parse(bad->body),
            boost::json::parse(R"({"detail": "Truncated multipart part"})"));
}

TEST_F(ServerTest, StopFinishesInFlightRequestsAndClosesIdleOnes) {
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app_->route("GET", "/slow", [&](Request&) {
    entered = true;
    released.wait();
    return text_response(200, "finished");
  });
  app_->route("GET", "/fast", [](Request&) { return text_response(200, "fast"); });
  start();
  RawClient idle = client();
  idle.send(get("/fast"));
  ASSERT_TRUE(idle.read_response());
  RawClient busy = client();
  busy.send(get("/slow"));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  // stop() waits for the request in flight, which ends only when this test releases it, so it has
  // to run on another thread.
  std::thread stopper([&] { server_->stop(); });
  EXPECT_TRUE(idle.wait_closed());
  // Holds the slow request until new connections are refused, which shows that listening ends
  // before the last answer is sent.
  EXPECT_TRUE(eventually([&] { return !RawClient(server_->port()).connected(); }));
  release.set_value();
  auto r = busy.read_response();
  // Joined before the next ASSERT, which could return from the test: destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The answer tells the client that the connection will not be kept, although the request did not
  // ask for that.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed());
}

TEST_F(ServerTest, RunUntilSignalReturnsWhenStoppedElsewhere) {
  start();
  std::thread runner([&] { server_->run_until_signal(); });
  // May run before or after the other thread has entered run_until_signal(), which has to return
  // in either order. Otherwise the join below would hang.
  server_->stop();
  runner.join();
  EXPECT_FALSE(RawClient(server_->port()).connected());
}

}  // namespace
}  // namespace kivo::web
