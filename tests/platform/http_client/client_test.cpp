#include "platform/http_client/client.h"
#include "platform/request/context.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cstdlib>

#include "platform/descriptors/budget.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/http_client/answer_body.h"
#include "platform/http_client/encoding.h"
#include "platform/http_client/places.h"
#include "platform/log/logger.h"
#include "tests/platform/http_client/calls.h"
#include "tests/platform/http_client/certificates.h"
#include "tests/platform/http_client/fake_server.h"
#include "tests/support/descriptors.h"
#include "tests/support/fiber_loop.h"
#include "tests/support/fiber_thread.h"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using testing::certificate;
using testing::failure_kind;
using testing::FakeServer;
using testing::make;
using testing::pem;
using testing::RecordedRequest;
using testing::Reply;

// A port that nothing listens on: bound, then released.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, RequestsReachServerAsSent) {
  FakeServer server;
  Client client;
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", ""},         {"POST", R"({"a": 1})"},
      {"PUT", "put body"}, {"PATCH", "patch"},
      {"DELETE", ""},      {"DELETE", "delete body"},
      {"POST", ""},        {"POST", std::string(200000, 'x')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Request r = make(c.method, server.url("/path/x?q=a%20b&n=" + std::to_string(i)));
    r.headers = {{"X-Test", "value " + std::to_string(i)},
                 {"Content-Type", "application/json"},
                 {"X-Empty", ""}};
    r.body = c.body;
    const Response resp = client.send(r);
    EXPECT_EQ(resp.status, 200) << c.method;
    ASSERT_TRUE(server.wait_for_requests(i + 1));
    const RecordedRequest got = server.requests().at(i);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/path/x?q=a%20b&n=" + std::to_string(i));
    EXPECT_EQ(got.header("x-test"), "value " + std::to_string(i)) << c.method;
    EXPECT_EQ(got.header("X-Empty"), "") << c.method;
    EXPECT_EQ(got.header("Content-Type"), "application/json") << c.method;
    EXPECT_FALSE(got.header("Expect")) << c.method;
    EXPECT_EQ(got.body, c.body) << c.method << " body of " << c.body.size() << " bytes";
    if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size())) << c.method;
    }
  }
}

TEST(HttpClient, StatusHeadersAndBodyComeBack) {
  FakeServer server([](const RecordedRequest&) {
    Reply r = Reply::text(404, R"({"error": "missing", "n": [1, 2]})");
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Request-Id", "abc"},
                 {"Set-Cookie", "a=1"},
                 {"Set-Cookie", "b=2"}};
    return r;
  });
  Client client;
  const Response resp = client.send(make("GET", server.url("/missing")));
  EXPECT_EQ(resp.status, 404);  // a status is an answer, not an error
  EXPECT_EQ(resp.header("x-request-id"), "abc");
  EXPECT_EQ(resp.header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(resp.header("X-Absent"));
  EXPECT_EQ(std::count_if(resp.headers.begin(), resp.headers.end(),
                          [](const auto& h) { return h.first == "Set-Cookie"; }),
            2);
  EXPECT_EQ(resp.json().at("error").as_string(), "missing");

  const Response head = client.send(make("HEAD", server.url("/missing")));
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());
}

TEST(HttpClient, BodiesOfAnnouncedLengthComeBackWhole) {
  // Within and beyond the room a body takes for its announced length, in one piece and many.
  FakeServer server([](const RecordedRequest& r) {
    const std::size_t n = std::stoul(r.target.substr(1));
    std::string body(n, 'x');
    for (std::size_t i = 0; i < n; i += 997) body[i] = static_cast<char>('a' + i % 26);
    return Reply::text(200, std::move(body));
  });
  Client client;
  for (const std::size_t n :
       {std::size_t(0), std::size_t(20), std::size_t(70000), (std::size_t(1) << 20) + 5000}) {
    const Response resp = client.send(make("GET", server.url("/" + std::to_string(n))));
    ASSERT_EQ(resp.body.size(), n);
    for (std::size_t i = 0; i < n; i += 997)
      ASSERT_EQ(resp.body[i], static_cast<char>('a' + i % 26)) << n << " at " << i;
    EXPECT_EQ(resp.header("Content-Length"), std::to_string(n));
  }
}

FakeServer::Handler redirecting(const std::string& ftp_target = "",
                                const std::string& https_target = "") {
  return [ftp_target, https_target](const RecordedRequest& r) {
    if (r.target == "/start") return Reply::redirect(302, "/middle");
    if (r.target == "/middle") return Reply::redirect(307, "/end");
    if (r.target == "/loop") return Reply::redirect(302, "/loop");
    if (r.target == "/to-ftp") return Reply::redirect(302, ftp_target);
    if (r.target == "/to-https") return Reply::redirect(302, https_target);
    Reply final = Reply::text(200, "final " + r.method);
    final.headers.emplace_back("X-Final", "yes");
    return final;
  };
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  const std::string closed = std::to_string(closed_port());
  FakeServer server(
      redirecting("ftp://127.0.0.1:" + closed + "/x", "https://127.0.0.1:" + closed + "/x"));
  Client client;

  const Response not_followed = client.send(make("GET", server.url("/start")));
  EXPECT_EQ(not_followed.status, 302);
  EXPECT_EQ(not_followed.header("Location"), "/middle");
  EXPECT_EQ(server.requests().size(), 1u);

  Request follow = make("GET", server.url("/start"));
  follow.follow_redirects = true;
  const Response followed = client.send(follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "final GET");
  EXPECT_EQ(followed.header("X-Final"), "yes");
  EXPECT_FALSE(followed.header("Location"));  // headers are the final answer's only

  Request loop = make("GET", server.url("/loop"));
  loop.follow_redirects = true;
  loop.max_redirects = 3;
  EXPECT_EQ(failure_kind(client, loop), HttpError::Kind::other);

  Request to_ftp = make("GET", server.url("/to-ftp"));
  to_ftp.follow_redirects = true;
  EXPECT_EQ(failure_kind(client, to_ftp), HttpError::Kind::bad_url);

  // Each call's schemes bound its redirects, whatever the call before it allowed.
  Request to_https = make("GET", server.url("/to-https"));
  to_https.follow_redirects = true;
  Request to_https_refused = to_https;
  to_https_refused.allowed_schemes = {"http"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(failure_kind(client, to_https), HttpError::Kind::connect);
    EXPECT_EQ(failure_kind(client, to_https_refused), HttpError::Kind::bad_url);
  }
}

// What a followed redirect sends on: 301/302/303 turn a POST into a GET without its body,
// 307/308 keep both; the caller's Authorization and Cookie stay with the first peer.
TEST(HttpClient, RedirectsFollowedCarryMethodBodyAndCredentialsAsBefore) {
  FakeServer other([](const RecordedRequest&) { return Reply::text(200, "final"); });
  FakeServer server([&other](const RecordedRequest& r) {
    if (r.target.starts_with("/to-other")) return Reply::redirect(307, other.url("/final"));
    if (r.target.starts_with("/final")) return Reply::text(200, "final");
    return Reply::redirect(std::stoi(r.target.substr(1)), "/final");
  });
  Client client;
  const struct {
    std::string path;
    std::string method;  // of the request redirected to
    std::string body;
    bool credentials;
  } cases[] = {
      {"/301", "GET", "", true},         {"/302", "GET", "", true},
      {"/303", "GET", "", true},         {"/307", "POST", "payload", true},
      {"/308", "POST", "payload", true}, {"/to-other", "POST", "payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = make("POST", server.url(c.path));
    r.follow_redirects = true;
    r.body = "payload";
    r.headers = {{"Authorization", "Bearer TOKEN"}, {"Cookie", "a=1"}, {"X-Kept", "yes"}};
    EXPECT_EQ(client.send(r).body, "final");
    const RecordedRequest got = (c.credentials ? server.requests() : other.requests()).back();
    EXPECT_EQ(got.target, "/final");
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("X-Kept"), "yes");
    EXPECT_EQ(got.header("Authorization").has_value(), c.credentials);
    EXPECT_EQ(got.header("Cookie").has_value(), c.credentials);
  }
}

TEST(HttpClient, TransportFailuresHaveKinds) {
  FakeServer server([](const RecordedRequest& r) {
    if (r.target == "/hang") return Reply::hang();
    if (r.target == "/close") return Reply::close();
    if (r.target == "/big") return Reply::text(200, std::string(5000, 'b'));
    if (r.target == "/big-chunked")
      return Reply::chunked({std::string(3000, 'c'), std::string(3000, 'c')});
    return Reply::text(200, "ok");
  });
  Client client;

  Request hang = make("GET", server.url("/hang"));
  hang.timeout = 300ms;
  EXPECT_EQ(failure_kind(client, hang), HttpError::Kind::timeout);
  {
    // A call that names no time-out takes the setting's, read at the call.
    ::setenv("KIVO_HTTP_TIMEOUT", "1", 1);
    Request plain = make("GET", server.url("/hang"));
    plain.timeout.reset();
    plain.connect_timeout.reset();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_kind(client, plain), HttpError::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ::unsetenv("KIVO_HTTP_TIMEOUT");
  }
  {
    // The request's deadline bounds a call's own, longer time-out.
    kivo::request::Context context;
    context.deadline = std::chrono::steady_clock::now() + 300ms;
    kivo::request::Scope scope(&context);
    Request patient = make("GET", server.url("/hang"));
    patient.timeout = 60s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_kind(client, patient), HttpError::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }

  EXPECT_EQ(
      failure_kind(client, make("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/")),
      HttpError::Kind::connect);

  EXPECT_EQ(failure_kind(client, make("GET", server.url("/close"))), HttpError::Kind::other);

  // TLS is spoken to a server that answers only plain HTTP: the handshake fails.
  EXPECT_EQ(
      failure_kind(client, make("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/")),
      HttpError::Kind::tls);

  for (const char* path : {"/big", "/big-chunked"}) {
    Request big = make("GET", server.url(path));
    big.max_body_bytes = 4096;
    EXPECT_EQ(failure_kind(client, big), HttpError::Kind::too_large) << path;
  }
}

// A chunk whose announced size takes the body past its bound fails before its bytes are waited
// for (they never come: the peer hangs).
TEST(HttpClient, AChunkAnnouncedPastTheBoundFailsAtOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  FakeServer server([&](const RecordedRequest& r) {
    if (r.target == "/huge") return Reply::raw(head + "ffffffffffffffff\r\nabc");
    return Reply::raw(head + "bb8\r\n" + std::string(3000, 'c') + "\r\n7d0\r\nabc");
  });
  Client client;
  for (const char* path : {"/huge", "/past-what-came"}) {
    Request r = make("GET", server.url(path));
    r.max_body_bytes = 4096;
    r.timeout = 5s;
    EXPECT_EQ(failure_kind(client, r), HttpError::Kind::too_large) << path;
  }
}

TEST(HttpClient, ProxyVariablesOfTheEnvironmentAreIgnored) {
  FakeServer server([](const RecordedRequest&) { return Reply::text(200, "direct"); });
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, nowhere.c_str(), 1);
  ::setenv("no_proxy", "example.invalid", 1);
  Client client;
  const Response resp = client.send(make("GET", server.url("/")));
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("no_proxy");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "direct");
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
  FakeServer server;
  Client client;
  std::vector<std::pair<std::string, Request>> cases;
  {
    Request r = make("GET", server.url());
    r.timeout = 0ms;
    cases.emplace_back("zero time-out", r);
  }
  {
    Request r = make("GET", server.url());
    r.headers = {{"X-Ok", "a\r\nX-Injected: 1"}};
    cases.emplace_back("CRLF in header value", r);
  }
  {
    Request r = make("GET", server.url());
    r.headers = {{"X Bad", "a"}};
    cases.emplace_back("space in header name", r);
  }
  cases.emplace_back("method with space", make("GET /x", server.url()));
  cases.emplace_back("empty method", make("", server.url()));
  for (const auto& [name, request] : cases) {
    EXPECT_THROW(client.send(request), std::invalid_argument) << name;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, OnlyAllowedSchemesAreSpoken) {
  FakeServer server;
  Client client;
  const std::string port = std::to_string(server.port());
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "ftp://127.0.0.1:" + port + "/",
           "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
           "127.0.0.1:" + port + "/", "not a url", ""}) {
    EXPECT_EQ(failure_kind(client, make("GET", url)), HttpError::Kind::bad_url) << url;
  }
  Request https_only = make("GET", server.url());
  https_only.allowed_schemes = {"https"};
  EXPECT_EQ(failure_kind(client, https_only), HttpError::Kind::bad_url);

  Request widened = make("GET", "ftp://127.0.0.1:" + port + "/");
  widened.allowed_schemes = {"http", "https", "ftp"};
  EXPECT_EQ(failure_kind(client, widened), HttpError::Kind::bad_url);
  EXPECT_EQ(server.connections(), 0);

  EXPECT_EQ(client.send(make("GET", "HTTP://127.0.0.1:" + port + "/")).status, 200);
  // A URL the handle spoke last is checked against each call's own schemes all the same.
  EXPECT_EQ(client.send(make("GET", server.url())).status, 200);
  EXPECT_EQ(failure_kind(client, https_only), HttpError::Kind::bad_url);
}

TEST(HttpClient, RefusePrivatePolicyChecksConnectedAddress) {
  FakeServer server;
  Client client;
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       std::vector<std::string>{server.url("/"), "http://localhost:" + port + "/",
                                "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    Request r = make("GET", url);
    r.address_policy = AddressPolicy::refuse_private;
    EXPECT_EQ(failure_kind(client, r), HttpError::Kind::refused_address) << url;
  }
  EXPECT_EQ(server.connections(), 0);  // refused before connecting

  // A kept connection opened under the permissive policy is not a way around the check.
  EXPECT_EQ(client.send(make("GET", server.url("/"))).status, 200);
  EXPECT_EQ(server.connections(), 1);
  Request reuse = make("GET", server.url("/"));
  reuse.address_policy = AddressPolicy::refuse_private;
  EXPECT_EQ(failure_kind(client, reuse), HttpError::Kind::refused_address);
  EXPECT_EQ(server.requests().size(), 1u);
}

struct FormPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string data;
};

// Splits a multipart/form-data body at its boundary.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  const std::string delimiter = "--" + content_type.substr(at + 9);
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    const auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    FormPart part;
    std::istringstream head(body.substr(pos, head_end - pos));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      part.headers[name] = line.substr(colon + 2);
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(part);
    pos = next + 2;
  }
  return parts;
}

TEST(HttpClient, MultipartUploadArrivesParseable) {
  FakeServer server;
  Client client;
  static constexpr char FILE_CONTENT[] = "line1\r\n--not-a-boundary\r\n\0\xff binary";
  const std::string file_data(FILE_CONTENT, sizeof FILE_CONTENT - 1);
  Request r = make("POST", server.url("/upload"));
  r.multipart.emplace();
  r.multipart->add_field("title", "Quarterly report")
      .add_file("file", "report.pdf", file_data, "application/pdf");
  EXPECT_EQ(client.send(r).status, 200);

  ASSERT_TRUE(server.wait_for_requests(1));
  const RecordedRequest got = server.requests().front();
  const auto content_type = got.header("Content-Type").value_or("");
  EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u) << content_type;
  const auto parts = parse_multipart(content_type, got.body);
  ASSERT_EQ(parts.size(), 2u) << got.body;
  EXPECT_EQ(parts[0].headers.at("content-disposition"), R"(form-data; name="title")");
  EXPECT_EQ(parts[0].data, "Quarterly report");
  EXPECT_EQ(parts[1].headers.at("content-disposition"),
            R"(form-data; name="file"; filename="report.pdf")");
  EXPECT_EQ(parts[1].headers.at("content-type"), "application/pdf");
  EXPECT_EQ(parts[1].data, file_data);
}

TEST(HttpClient, DownloadStreamsAllChunksAndStopsWhenSinkSaysSo) {
  std::vector<std::string> chunks;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    chunks.push_back(std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i));
    expected += chunks.back();
  }
  FakeServer server([&chunks](const RecordedRequest& r) {
    if (r.target == "/endless") return Reply::chunked({"first chunk"}, /*hang_after=*/true);
    Reply reply = Reply::chunked(chunks);
    reply.headers.emplace_back("X-File", "yes");
    return reply;
  });
  Client client;

  // Outside fibers the transfer runs on the calling thread. In a fiber it runs on the fiber's
  // loop and the sink runs in the fiber: a sink that keeps the fiber busy pauses the transfer
  // until it has caught up.
  const auto check = [&](std::chrono::milliseconds sink_delay) {
    const bool in_fiber = kivo::fiber::in_fiber();
    std::string received;
    int pieces = 0;
    const Response resp =
        client.download(make("GET", server.url("/file")), [&](std::string_view c) {
          EXPECT_EQ(kivo::fiber::in_fiber(), in_fiber);
          if (pieces++ < 20) kivo::fiber::sleep_for(sink_delay);
          received.append(c);
          return true;
        });
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header("X-File"), "yes");
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(received, expected);

    // The server never ends this body: only the sink's refusal ends the transfer.
    int calls = 0;
    const Response stopped =
        client.download(make("GET", server.url("/endless")), [&](std::string_view c) {
          ++calls;
          EXPECT_EQ(c, "first chunk");
          return false;
        });
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(calls, 1);

    EXPECT_THROW(
        client.download(make("GET", server.url("/endless")),
                        [](std::string_view) -> bool { throw std::logic_error("sink failed"); }),
        std::logic_error);

    // The client is still usable after stopped transfers.
    const Response after = client.send(make("GET", server.url("/file")));
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(after.body == expected) << after.body.size() << " bytes of " << expected.size();
  };
  check(0ms);
  test_support::FiberLoop thread;
  for (const auto delay : {0ms, 5ms}) {
    SCOPED_TRACE("in a fiber, sink delay " + std::to_string(delay.count()) + " ms");
    thread.run(1, [&](int) { check(delay); });
  }
}

TEST(HttpClient, ACallTakesNothingOverFromTheCallBeforeIt) {
  // Calls one after the other run on the same handle, which keeps its options between them.
  FakeServer server([](const RecordedRequest& r) {
    if (r.target == "/redirect") return Reply::redirect(302, "/final");
    if (r.target == "/big") return Reply::text(200, std::string(5000, 'b'));
    return Reply::text(200, r.method + " " + r.body);
  });
  Client client;
  struct Step {
    std::string name;
    Request request;
    bool download = false;
    int status = 200;          // 0: fails with too_large
    std::string answer = "*";  // "*": not checked
    std::string seen_method;   // of the last request the server saw
    std::string seen_body;
    std::string seen_target;
  };
  const auto step = [&](std::string name, std::string method, std::string path) {
    Step s;
    s.name = std::move(name);
    s.request = make(method, server.url(path));
    s.seen_method = method;
    s.seen_target = path;
    return s;
  };
  std::vector<Step> steps;
  steps.push_back(step("post with a header", "POST", "/a"));
  steps.back().request.body = "first";
  steps.back().request.headers = {{"X-One", "1"}, {"Expect", ""}};
  steps.back().request.idle_timeout = 5s;
  steps.back().seen_body = "first";
  steps.push_back(step("delete without body after post", "DELETE", "/b"));
  steps.push_back(step("multipart", "POST", "/c"));
  steps.back().request.multipart.emplace().add_field("f", "v");
  steps.push_back(step("get after multipart", "GET", "/d"));
  steps.push_back(step("head", "HEAD", "/e"));
  steps.back().answer = "";
  steps.push_back(step("get after head", "GET", "/e"));
  steps.back().answer = "GET ";
  steps.push_back(step("redirect followed", "GET", "/redirect"));
  steps.back().request.follow_redirects = true;
  steps.back().answer = "GET ";
  steps.back().seen_target = "/final";
  steps.push_back(step("redirect not followed after one followed", "GET", "/redirect"));
  steps.back().status = 302;
  steps.push_back(step("bounded body", "GET", "/big"));
  steps.back().request.max_body_bytes = 100;
  steps.back().status = 0;
  steps.push_back(step("download after a bounded body", "GET", "/big"));
  steps.back().download = true;
  steps.back().answer = std::string(5000, 'b');
  steps.push_back(step("send after a download", "GET", "/big"));
  steps.back().answer = std::string(5000, 'b');

  for (const Step& s : steps) {
    std::string answer;
    long status = 0;
    try {
      if (s.download) {
        status = client
                     .download(s.request,
                               [&](std::string_view bytes) {
                                 answer.append(bytes);
                                 return true;
                               })
                     .status;
      } else {
        const Response r = client.send(s.request);
        status = r.status;
        answer = r.body;
      }
    } catch (const HttpError& e) {
      EXPECT_EQ(s.status, 0) << s.name << ": " << e.what();
      EXPECT_EQ(e.kind(), HttpError::Kind::too_large) << s.name;
      continue;
    }
    EXPECT_EQ(status, s.status) << s.name;
    if (s.answer != "*") {
      EXPECT_EQ(answer, s.answer) << s.name;
    }
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, s.seen_method) << s.name;
    EXPECT_EQ(got.target, s.seen_target) << s.name;
    const bool multipart = s.request.multipart.has_value();
    if (!multipart) {
      EXPECT_EQ(got.body, s.seen_body) << s.name;
    }
    EXPECT_EQ(got.header("X-One").has_value(), !s.request.headers.empty()) << s.name;
    EXPECT_EQ(got.header("Content-Type").value_or("").rfind("multipart/", 0) == 0, multipart)
        << s.name;
  }
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  FakeServer server;
  Client client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.send(make("GET", server.url("/a"))).status, 200);
  EXPECT_EQ(client.send(make("POST", server.url("/b"))).status, 200);
  EXPECT_EQ(server.connections(), 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1);
}

// Kept connections that end (the peer closes an idle one, or a reply closes it) are replaced,
// and the descriptor numbers the new ones reuse are watched afresh.
TEST(HttpClient, ClosedConnectionsAreReplaced) {
  FakeServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(200, "ok " + r.target);
    reply.close_after = r.target == "/peer-closes";
    return reply;
  });
  Client client;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.send(make("GET", server.url("/peer-closes"))).body, "ok /peer-closes");
    std::this_thread::sleep_for(50ms);  // the close reaches the idle connection
  }
  // While nothing is sent, a closed idle connection must not keep the calling loop busy.
  const std::clock_t cpu_before = std::clock();
  std::this_thread::sleep_for(500ms);
  const double busy_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_LT(busy_ms, 250.0);
  for (int i = 0; i < 3; ++i) {
    Request r = make("GET", server.url("/said-close"));
    r.headers.emplace_back("Connection", "close");
    ASSERT_EQ(client.send(r).body, "ok /said-close");
  }
  ASSERT_EQ(client.send(make("GET", server.url("/kept"))).body, "ok /kept");
  EXPECT_EQ(client.send(make("GET", server.url("/kept"))).body, "ok /kept");
  EXPECT_EQ(server.connections(), 7);
}

// The peer reads the request on a kept connection and closes it unanswered: only a request that
// may take effect twice goes again, once, on a new connection.
TEST(HttpClient, AKeptConnectionClosedUnansweredCarriesOnlyIdempotentRequestsAgain) {
  std::mutex mutex;
  std::map<int, int> seen;  // requests per connection
  FakeServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    return ++seen[r.connection] == 2 ? Reply::close() : Reply::text(200, "ok " + r.target);
  });
  const struct {
    const char* method;
    bool again;
  } cases[] = {{"POST", false}, {"PATCH", false}, {"GET", true},
               {"PUT", true},   {"DELETE", true}, {"OPTIONS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Client client;  // a connection of its own, kept after its first answer
    ASSERT_EQ(client.send(make("GET", server.url("/warm"))).status, 200);
    const std::string target = std::string("/call-") + c.method;
    Request r = make(c.method, server.url(target));
    r.body = "{}";
    if (c.again) {
      EXPECT_EQ(client.send(r).body, "ok " + target);
    } else {
      try {
        client.send(r);
        ADD_FAILURE() << "answered";
      } catch (const HttpError& e) {
        EXPECT_EQ(upstream_failure(e).status, 502) << e.what();
      }
    }
    const auto requests = server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& got) { return got.target == target; }),
              c.again ? 2 : 1);
  }
}

// A kept connection the peer closed while it idled is passed over before anything is written
// to it, so that even a POST reaches the service on a new one.
TEST(HttpClient, AKeptConnectionClosedWhileIdleIsReplacedBeforeTheRequestGoes) {
  FakeServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(200, "ok " + r.target);
    reply.close_after = r.target == "/closes";
    return reply;
  });
  Client client;
  ASSERT_EQ(client.send(make("GET", server.url("/closes"))).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.closed() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.closed(), 1);
  EXPECT_EQ(client.send(make("POST", server.url("/create"))).body, "ok /create");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 2);
}

// A thread outside fibers: each call runs in a fiber of its own, its sink there too.
TEST(HttpClient, CallsFromOutsideFibersRunInFibersOfTheirOwn) {
  FakeServer server([](const RecordedRequest& r) { return Reply::text(200, "body " + r.target); });
  Client client;
  std::string sent;
  std::string streamed;
  bool sink_in_fiber = false;
  std::thread caller([&] {
    sent = client.send(make("GET", server.url("/a"))).body;
    client.download(make("GET", server.url("/b")), [&](std::string_view c) {
      sink_in_fiber = kivo::fiber::in_fiber();
      streamed.append(c);
      return true;
    });
  });
  caller.join();
  EXPECT_EQ(sent, "body /a");
  EXPECT_EQ(streamed, "body /b");
  EXPECT_TRUE(sink_in_fiber);
}

// Such a call's loop (one made for the call, as here) runs until nothing is pending on it: the
// client leaves nothing there once the call has ended, whichever way it ended.
TEST(HttpClient, ALoopIsLeftWithNothingPendingOnceItsCallEnded) {
  FakeServer server([](const RecordedRequest& r) {
    return Reply::text(200, r.target == "/big" ? std::string(8 << 20, 'x') : "body " + r.target);
  });
  Client client;
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"send", [&] { EXPECT_EQ(client.send(make("GET", server.url("/a"))).body, "body /a"); }},
      {"download",
       [&] {
         client.download(make("GET", server.url("/b")), [](std::string_view) { return true; });
       }},
      {"download stopped by its sink",
       [&] {
         client.download(make("GET", server.url("/big")), [](std::string_view) { return false; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context{1};
    bool ended = false;
    kivo::fiber::start(context, [&] {
      c.call();
      ended = true;
    });
    while (!ended) context.run_one();
    context.poll();  // what the call's end cancelled
    EXPECT_TRUE(context.stopped());
  }
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  FakeServer server(
      [](const RecordedRequest& r) { return Reply::text(200, "echo " + r.target + " " + r.body); });
  Client client;
  constexpr int THREADS = 8;
  constexpr int EACH = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back(kivo::test_support::fiber_thread([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Request r = make("POST", server.url(path));
        r.body = "body" + std::to_string(t * 1000 + i);
        try {
          const Response resp = client.send(r);
          if (resp.status == 200 && resp.body == "echo " + path + " " + r.body) ++good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << path << ": " << e.what();
        }
      }
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), THREADS * EACH);
  EXPECT_LE(server.connections(), THREADS);  // kept connections carry the later requests
}

TEST(HttpClient, BurstsOfSlowCallsReuseTheirConnections) {
  FakeServer server([](const RecordedRequest&) {
    std::this_thread::sleep_for(100ms);  // every call of a wave is in flight at once
    return Reply::text(200, "slow");
  });
  Client client;
  constexpr int CALLERS = 32;
  std::barrier wave(CALLERS);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < CALLERS; ++t) {
    threads.emplace_back(kivo::test_support::fiber_thread([&] {
      for (int i = 0; i < 2; ++i) {
        wave.arrive_and_wait();
        try {
          if (client.send(make("GET", server.url("/slow"))).body == "slow") ++good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 2 * CALLERS);
  EXPECT_LE(server.connections(), CALLERS);  // the second wave found the first one's connections
}

TEST(HttpClient, UsableInAChildProcessAfterFork) {
  FakeServer server;
  Client client;
  ASSERT_EQ(client.send(make("GET", server.url("/parent"))).status, 200);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child stuck on the parent's transfer threads fails instead of hanging
    int code = 1;
    try {
      code = client.send(make("GET", server.url("/child"))).body == "ok" ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(client.send(make("GET", server.url("/parent-again"))).status, 200);
}

TEST(HttpClient, LogLinesCarryNoSecrets) {
  FakeServer server;
  Client client;
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Make the logger exist, then listen to it.
  client.send(make("GET", server.url("/warmup")));
  auto log = spdlog::get("kivo.http");
  ASSERT_TRUE(log);
  log->sinks().push_back(sink);
  const auto old_level = log->level();
  log->set_level(spdlog::level::debug);

  Request r = make("POST", "http://user:PASSWORD1@127.0.0.1:" + std::to_string(server.port()) +
                               "/oauth/token?access_token=TOKEN2");
  r.headers = {{"Authorization", "Bearer TOKEN3"}};
  r.body = form_body({{"client_secret", "SECRET4"}});
  EXPECT_EQ(client.send(r).status, 200);
  Request failing =
      make("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?key=TOKEN5");
  EXPECT_THROW(client.send(failing), HttpError);

  log->sinks().pop_back();
  log->set_level(old_level);
  const std::string text = captured.str();
  EXPECT_NE(
      text.find("POST http://127.0.0.1:" + std::to_string(server.port()) + "/oauth/token -> 200"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("failed (connect)"), std::string::npos) << text;
  for (const char* secret : {"PASSWORD1", "TOKEN2", "TOKEN3", "SECRET4", "TOKEN5", "user:"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

// Each failed call of a named service leaves one warning line at the default level: service,
// method, host and port and the kind of failure, never the path, query, token or body.
TEST(HttpClient, AFailedCallLogsOneWarningNamingItsServiceAndKind) {
  FakeServer server([](const RecordedRequest& r) {
    if (r.target.starts_with("/hang")) return Reply::hang();
    return Reply::close();
  });
  Client client;
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %v");
  // Make the logger exist, then listen to it.
  EXPECT_THROW(client.send(make("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/")),
               HttpError);
  auto log = spdlog::get("kivo.http");
  ASSERT_TRUE(log);
  log->sinks().push_back(sink);
  const std::string port = std::to_string(server.port());
  const std::string closed = std::to_string(closed_port());
  const struct {
    std::string url;
    HttpError::Kind kind;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:" + closed + "/v1/spend?key=TOKEN1", HttpError::Kind::connect,
       "warning Cursor call failed: POST 127.0.0.1:" + closed + " (connect)\n"},
      {server.url("/hang/secret-path?token=TOKEN1"), HttpError::Kind::timeout,
       "warning Cursor call failed: POST 127.0.0.1:" + port + " (timeout)\n"},
      {"https://127.0.0.1:" + port + "/tls?token=TOKEN1", HttpError::Kind::tls,
       "warning Cursor call failed: POST 127.0.0.1:" + port + " (tls)\n"},
      {server.url("/cut?token=TOKEN1"), HttpError::Kind::other,
       "warning Cursor call failed: POST 127.0.0.1:" + port + " (other)\n"},
      // URLs that never become a transfer fail with their line too.
      {"", HttpError::Kind::bad_url,
       "warning Cursor call failed: POST (malformed URL) (bad_url)\n"},
      {"ftp://files.example/x?token=TOKEN1", HttpError::Kind::bad_url,
       "warning Cursor call failed: POST files.example:80 (bad_url)\n"},
  };
  for (const auto& c : cases) {
    captured.str("");
    Request r = make("POST", c.url);
    r.service = "Cursor";
    // Only the hanging call needs its time-out; the others fail on their own, late under load.
    r.timeout = c.kind == HttpError::Kind::timeout ? 300ms : 10s;
    r.headers = {{"Authorization", "Bearer TOKEN2"}};
    r.body = "SECRET3";
    try {
      client.send(r);
      ADD_FAILURE() << c.url << ": answered";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.url;
      EXPECT_EQ(e.service(), "Cursor");
      EXPECT_EQ(upstream_failure(e).message.rfind("Cursor ", 0), 0u) << upstream_failure(e).message;
    }
    EXPECT_EQ(captured.str(), c.line) << c.url;
  }
  // A call that names no service; a status a caller fails on.
  captured.str("");
  Request unnamed = make("GET", "http://127.0.0.1:" + closed + "/x");
  try {
    client.send(unnamed);
  } catch (const HttpError& e) {
    EXPECT_EQ(upstream_failure(e).message, "An outside service could not be reached");
  }
  Request refused = make("GET", "https://api.example:8443/teams?key=TOKEN1");
  refused.service = "Cursor";
  log_failed_call(refused, "status 503");
  log->sinks().pop_back();
  EXPECT_EQ(captured.str(),
            "warning An outside service call failed: GET 127.0.0.1:" + closed +
                " (connect)\nwarning Cursor call failed: GET api.example:8443 (status 503)\n");
}

// Calls that find every outbound connection of the process taken for their whole time-out never
// left it: this server is at its limit (503, to be tried again), logged once per episode and
// never as a failed call of the service.
TEST(HttpClient, CallsThatFindNoPlaceAreThisServersLimitLoggedOncePerEpisode) {
  FakeServer server;
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %v");
  auto log = kivo::log::named("kivo.http");
  log->sinks().push_back(sink);
  auto& places = detail::places();
  const std::string limit = std::to_string(places.total());
  const auto turned_away = [&](Client& client) {
    Request r = make("GET", server.url("/x?token=TOKEN1"));
    r.service = "Cursor";
    r.timeout = 200ms;
    try {
      client.send(r);
      ADD_FAILURE() << "answered without a place";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::at_capacity);
      EXPECT_NE(dynamic_cast<const kivo_core::RetryLater*>(&e), nullptr);
      const UpstreamFailure failure = upstream_failure(e);
      EXPECT_EQ(failure.status, 503);
      EXPECT_EQ(failure.message,
                "This server is at its limit of outside calls; try again in a few seconds");
    }
  };
  const std::string refusing =
      "warning Outside calls are at this server's limit of " + limit +
      " connections: calls that find no place within their time-out are answered 503 (logged "
      "once, until places are free again)\n";
  const std::string free_again = "info Outside calls find free places again\n";
  for (int episode = 0; episode < 2; ++episode) {
    Client client;  // holds no place for a connection kept from before
    std::size_t held = 0;
    while (places.try_take()) ++held;
    turned_away(client);
    turned_away(client);
    for (; held > 0; --held) places.give();
    EXPECT_EQ(client.send(make("GET", server.url("/x"))).status, 200);
  }
  log->sinks().pop_back();
  EXPECT_EQ(captured.str(), refusing + free_again + refusing + free_again);
}

TEST(HttpClient, AnswersNestingBeyondTheBoundAreTooDeep) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  Response answer;
  answer.body = nested(MAX_ANSWER_DEPTH);
  EXPECT_TRUE(answer.json().is_array());
  // Into a caller's arena: the same bound, the tree in the arena.
  const auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  EXPECT_EQ(answer.json(arena).storage().get(), arena.get());
  answer.body = nested(MAX_ANSWER_DEPTH + 1);
  EXPECT_THROW(answer.json(arena), boost::system::system_error);
  answer.body = nested(MAX_ANSWER_DEPTH);
  answer.body = nested(MAX_ANSWER_DEPTH + 1);
  try {
    answer.json();
    ADD_FAILURE() << "parsed";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(upstream_invalid_json("Cursor", e.code()).message,
              "Cursor sent an answer that nests too deeply");
  }
  EXPECT_EQ(upstream_invalid_json("Cursor").message,
            "Cursor sent an answer that is not valid JSON");
}

TEST(HttpClient, DefaultClientIsShared) {
  FakeServer server;
  EXPECT_EQ(&default_client(), &default_client());
  EXPECT_EQ(default_client().send(make("GET", server.url())).body, "ok");
}

using kivo::test_support::FiberLoop;
using kivo::test_support::open_descriptors;

// Polls until the process holds no more descriptors than `count` (the fake server closes its
// side once the client's side is closed).
bool descriptors_fall_to(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(HttpClientInFibers, SlowCallsOfManyFibersOnOneThreadComplete) {
  // A closing peer makes every call open a new socket, whose number is often one just closed.
  for (const bool close_after : {false, true}) {
    SCOPED_TRACE(close_after ? "peer closes each connection" : "peer keeps connections");
    FakeServer server([close_after](const RecordedRequest& r) {
      std::this_thread::sleep_for(100ms);  // every call of a wave is in flight at once
      Reply reply = Reply::text(200, "slow " + r.target);
      reply.close_after = close_after;
      return reply;
    });
    Client client;
    constexpr int FIBERS = 100;
    std::atomic<int> good{0};
    FiberLoop thread;
    for (int wave = 0; wave < 2; ++wave) {
      thread.run(FIBERS, [&](int i) {
        const std::string path = "/f" + std::to_string(i);
        try {
          if (client.send(make("GET", server.url(path))).body == "slow " + path) ++good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << path << ": " << e.what();
        }
      });
    }
    EXPECT_EQ(good.load(), 2 * FIBERS);
    if (close_after) {
      EXPECT_GE(server.connections(), 2 * FIBERS);
    } else {
      EXPECT_LE(server.connections(), FIBERS);  // the second wave found the first one's
    }
  }
}

// A fiber goes on from the step that ended its call; a loop it runs inside itself then ends and
// resumes calls of its own, and a client it drops closes its connections at once.
TEST(HttpClientInFibers, AFiberResumedByItsCallsEndRunsLoopsAndDropsClients) {
  FakeServer server;
  FiberLoop outer;
  outer.run(1, [&](int) {
    auto client = std::make_unique<Client>();
    EXPECT_EQ(client->send(make("GET", server.url("/a"))).status, 200);
    FiberLoop inner;
    std::atomic<int> good{0};
    inner.run(8, [&](int) {
      for (int i = 0; i < 3; ++i)
        if (client->send(make("GET", server.url("/b"))).status == 200) ++good;
    });
    EXPECT_EQ(good.load(), 24);
    const auto open = descriptors::outbound_open();
    client.reset();
    EXPECT_LT(descriptors::outbound_open(), open);
  });
}

TEST(HttpClientInFibers, ConnectionsOfOneThreadAreBoundedReusedAndClosed) {
  // A client made under a low open-files limit keeps half of it idle on a thread: a wave of 100
  // slow calls opens 100 connections, the next wave finds those that were kept, and every one
  // closes with the client.
  FakeServer server([](const RecordedRequest& r) {
    std::this_thread::sleep_for(100ms);  // every call of a wave is in flight at once
    return Reply::text(200, "slow " + r.target);
  });
  FiberLoop thread;
  thread.run(1, [](int) { kivo::fiber::sleep_for(1ms); });  // the context's reactor is open
  const std::size_t before = open_descriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int FIBERS = 100;
  const struct {
    rlim_t limit;
    int connections;  // over both waves
  } cases[] = {{400, FIBERS}, {100, FIBERS + 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE("open-files limit " + std::to_string(c.limit));
    const int seen = server.connections();
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, c.limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto client = std::make_unique<Client>();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::atomic<int> good{0};
    for (int wave = 0; wave < 2; ++wave) {
      thread.run(FIBERS, [&](int i) {
        const std::string path = "/f" + std::to_string(i);
        try {
          if (client->send(make("GET", server.url(path))).body == "slow " + path) ++good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << path << ": " << e.what();
        }
      });
    }
    EXPECT_EQ(good.load(), 2 * FIBERS);
    EXPECT_EQ(server.connections() - seen, c.connections);
    client.reset();
    thread.run(1, [](int) {});
    EXPECT_TRUE(descriptors_fall_to(before))
        << open_descriptors() << " open, " << before << " before";
  }
}

TEST(HttpClientInFibers, HangingPeerEndsByTimeoutOrWhenTheCallerGoesAway) {
  FakeServer server([](const RecordedRequest&) { return Reply::hang(); });
  Client client;
  FiberLoop thread;
  HttpError::Kind timed_out = HttpError::Kind::other;
  thread.run(1, [&](int) {
    Request r = make("GET", server.url("/hang"));
    r.timeout = 300ms;
    timed_out = failure_kind(client, r);
  });
  EXPECT_EQ(timed_out, HttpError::Kind::timeout);

  kivo::fiber::CancelFlag flag;
  std::atomic<bool> returned{false};
  std::thread caller_leaves = kivo::test_support::fiber_thread([&] {
    server.wait_for_requests(2);
    std::this_thread::sleep_for(1500ms);  // long after the call began its wait
    flag.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Neither the call nor a wait it left behind (its time-out) holds the context any longer.
    EXPECT_TRUE(returned) << "the I/O thread is still busy with the cancelled call";
  });
  HttpError::Kind cancelled = HttpError::Kind::other;
  thread.run(1, [&](int) {
    // Nothing moves on the connection and the time-outs are far off: only the cancel ends
    // the wait.
    Request r = make("GET", server.url("/hang"));
    r.connect_timeout = 15s;
    r.timeout = 15s;
    kivo::request::CancelScope scope(&flag);
    cancelled = failure_kind(client, r);
  });
  returned = true;
  caller_leaves.join();
  EXPECT_EQ(cancelled, HttpError::Kind::cancelled);
}

// The places that idle connections keep on a thread which no longer calls out go to a call of
// another thread that finds none free.
TEST(HttpClientInFibers, PlacesKeptIdleOnAnotherThreadGoToACallThatFindsNone) {
  FakeServer server;
  Client client;
  auto& places = detail::places();
  std::atomic<bool> kept{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    FiberLoop loop;
    loop.run(2, [&](int i) {
      if (i == 0) {
        EXPECT_EQ(client.send(make("GET", server.url("/a"))).status, 200);
        kept = true;
        return;
      }
      while (!done) kivo::fiber::sleep_for(10ms);
    });
  });
  while (!kept) std::this_thread::sleep_for(1ms);
  std::size_t held = 0;
  while (places.try_take()) ++held;
  FiberLoop here;
  here.run(1, [&](int) {
    Request r = make("GET", server.url("/b"));
    r.timeout = 5s;
    try {
      EXPECT_EQ(client.send(r).status, 200);
    } catch (const HttpError& e) {
      ADD_FAILURE() << e.what();
    }
  });
  done = true;
  other.join();
  for (; held > 0; --held) places.give();
}

TEST(HttpClientInFibers, EachClientKeepsItsOwnConnections) {
  FakeServer server;
  FiberLoop thread;
  thread.run(1, [&](int) {
    Client kept;
    EXPECT_EQ(kept.send(make("GET", server.url("/a"))).status, 200);
    EXPECT_EQ(kept.send(make("GET", server.url("/b"))).status, 200);
    for (int i = 0; i < 2; ++i) {
      Client once;  // destroyed on the thread whose connections it kept
      EXPECT_EQ(once.send(make("GET", server.url("/once"))).status, 200);
    }
  });
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClientInFibers, ConnectionsCloseWithTheirContext) {
  FakeServer server;
  Client client;
  const std::size_t before = open_descriptors();
  {
    FiberLoop thread;
    thread.run(4, [&](int) { EXPECT_EQ(client.send(make("GET", server.url())).status, 200); });
  }
  EXPECT_TRUE(descriptors_fall_to(before))
      << open_descriptors() << " open, " << before << " before";
  // The client no longer reaches the destroyed context, and calls from a new one work.
  FiberLoop again;
  again.run(1, [&](int) { EXPECT_EQ(client.send(make("GET", server.url())).status, 200); });
}

TEST(HttpClientInFibers, ConnectionsCloseWithTheirClient) {
  FakeServer server;
  FiberLoop thread;
  thread.run(1, [](int) { kivo::fiber::sleep_for(1ms); });  // the context's reactor is open
  const std::size_t before = open_descriptors();
  auto client = std::make_unique<Client>();
  thread.run(4, [&](int) { EXPECT_EQ(client->send(make("GET", server.url())).status, 200); });
  client.reset();  // off the context's thread: its connections close when the context runs next
  thread.run(1, [](int) {});
  EXPECT_TRUE(descriptors_fall_to(before))
      << open_descriptors() << " open, " << before << " before";
}

// https against a CA of the test's own (SSL_CERT_FILE), with a server certificate for
// "localhost" only: a verified call succeeds and its connection is reused; the address the
// certificate does not name fails as TLS.
TEST(HttpClient, HttpsIsVerifiedAgainstTheTrustStoreAndReused) {
  namespace asio = boost::asio;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = certificate(ca_key, "Test CA", nullptr, nullptr, nullptr);
  X509* cert = certificate(server_key, "localhost", ca, ca_key, "DNS:localhost");
  const auto ca_file = std::filesystem::temp_directory_path() /
                       ("kivo-test-ca-" + std::to_string(::getpid()) + ".pem");
  { std::ofstream(ca_file) << pem(ca); }
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(server_tls.native_handle(), cert);
  SSL_CTX_use_PrivateKey(server_tls.native_handle(), server_key);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  // The first connection's handshake fails; the second carries every request after it.
  std::vector<int> answered;
  std::thread peer([&] {
    for (int connection = 0; connection < 2; ++connection) {
      asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), server_tls);
      const timeval limit{10, 0};
      ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                   sizeof limit);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      answered.push_back(0);
      asio::streambuf in;
      while (!ec && asio::read_until(stream, in, "\r\n\r\n", ec) > 0) {
        in.consume(in.size());
        asio::write(
            stream,
            asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure")),
            ec);
        ++answered.back();
      }
    }
  });
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  {
    Client client;  // reads the trust store at its first https call
    EXPECT_EQ(failure_kind(client, make("GET", "https://127.0.0.1:" + std::to_string(port) + "/")),
              HttpError::Kind::tls);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(client.send(make("GET", "https://localhost:" + std::to_string(port) + "/")).body,
                "secure");
  }
  ::unsetenv("SSL_CERT_FILE");
  peer.join();
  EXPECT_EQ(answered, (std::vector<int>{0, 2}));
  std::filesystem::remove(ca_file);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
}

TEST(HttpClientInFibers, SlowStreamsLeaveTheThreadsForBlockingCallsFree) {
  // Each answer trickles for 20 s, or until the client goes.
  constexpr std::size_t STREAMS = 100;
  FakeServer server([](const RecordedRequest&) {
    Reply reply = Reply::chunked(std::vector<std::string>(100, "tick\n"));
    reply.chunk_gap = 200ms;
    return reply;
  });
  Client client;
  kivo::fiber::CancelFlag flag;
  std::atomic<int> ended{0};
  bool streams_open = false;
  bool blocking_call_ran_meanwhile = false;
  FiberLoop thread;
  thread.run(STREAMS + 1, [&](int i) {
    if (static_cast<std::size_t>(i) < STREAMS) {
      kivo::request::CancelScope scope(&flag);
      Request r = make("GET", server.url("/stream" + std::to_string(i)));
      r.timeout = 60s;
      try {
        client.download(r, [](std::string_view) { return true; });
        ADD_FAILURE() << "a stream ended before its caller went";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
      }
      ++ended;
      return;
    }
    // Every stream is in flight; then comes a call that needs a thread for blocking work, as
    // a store call does.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (server.requests().size() < STREAMS && std::chrono::steady_clock::now() < deadline)
      kivo::fiber::sleep_for(20ms);
    streams_open = server.requests().size() == STREAMS;
    kivo::fiber::run_blocking([] {});
    blocking_call_ran_meanwhile = ended.load() == 0;
    flag.cancel();
  });
  EXPECT_TRUE(streams_open) << server.requests().size() << " of " << STREAMS << " streams open";
  EXPECT_TRUE(blocking_call_ran_meanwhile);
  EXPECT_EQ(ended.load(), static_cast<int>(STREAMS));
}

TEST(HttpClientInFibers, PausedDownloadEndsByTimeoutOrWhenTheCallerGoesAway) {
  // Far more than the socket holds while the reader is paused, and never ending.
  FakeServer server([](const RecordedRequest&) {
    return Reply::chunked(std::vector<std::string>(512, std::string(16384, 'x')),
                          /*hang_after=*/true);
  });
  Client client;
  kivo::fiber::CancelFlag flag;
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool caller_leaves;
    HttpError::Kind expected;
  };
  for (const Case& c : {Case{"time-out", 300ms, false, HttpError::Kind::timeout},
                        Case{"caller goes", 15s, true, HttpError::Kind::cancelled}}) {
    SCOPED_TRACE(c.name);
    FiberLoop thread;
    int calls = 0;
    HttpError::Kind kind = HttpError::Kind::other;
    thread.run(1, [&](int) {
      kivo::request::CancelScope scope(&flag);
      Request r = make("GET", server.url("/endless"));
      r.timeout = c.timeout;
      try {
        client.download(r, [&](std::string_view) {
          // The fiber is busy elsewhere for a while: the transfer waits paused meanwhile.
          if (calls++ == 0) {
            if (c.caller_leaves) flag.cancel();
            kivo::fiber::sleep_for(1s);
          }
          return true;
        });
        ADD_FAILURE() << "the endless download ended";
      } catch (const HttpError& e) {
        kind = e.kind();
      }
    });
    EXPECT_EQ(kind, c.expected);
    EXPECT_EQ(calls, 1) << "the sink saw bytes after the transfer had ended";
  }
}

// `text` compressed by zlib: window 31 for gzip, 15 for zlib, -15 for bare deflate.
std::string compressed(std::string_view text, int window) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text of many lines, so that it compresses, yet varied.
std::string lines_of(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  text.resize(bytes);
  return text;
}

// A body is inflated alike however its bytes are split on the way (one by one here).
TEST(HttpClientInflater, BodiesInflateAlikeInAnyPiecesAndFaultsAreSeen) {
  const std::string text = lines_of(200000);
  const std::string gzip = compressed(text, 31);
  using detail::Coding;
  const struct {
    const char* name;
    Coding coding;
    std::string body;
    std::string inflated;  // when whole
    bool corrupt = false;
    bool whole = true;
  } cases[] = {
      {"gzip", Coding::gzip, gzip, text},
      {"zlib in gzip", Coding::gzip, compressed(text, 15), text},
      {"deflate", Coding::deflate, compressed(text, 15), text},
      {"bare deflate", Coding::deflate, compressed(text, -15), text},
      {"two gzip members", Coding::gzip, compressed("a", 31) + compressed("b", 31), "ab"},
      {"empty", Coding::gzip, "", ""},
      {"cut short", Coding::gzip, gzip.substr(0, gzip.size() - 3), "", false, false},
      {"bytes after a deflate body", Coding::deflate, compressed("a", 15) + "x", "", true, false},
      {"garbage after a gzip member", Coding::gzip, compressed("a", 31) + "xyz", "", true, false},
      {"not gzip", Coding::gzip, "\x1f\x8b\x08 not gzip", "", true, false},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {c.body.size() + 1, std::size_t(1)}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
      detail::Inflater inflater(c.coding);
      std::string out;
      for (std::size_t at = 0; at < c.body.size(); at += step) {
        std::string_view in = std::string_view(c.body).substr(at, step);
        for (std::string_view piece; !(piece = inflater.next(in)).empty();) {
          EXPECT_LE(piece.size(), detail::Inflater::PIECE);
          out.append(piece);
        }
        EXPECT_TRUE(in.empty() || inflater.corrupt());
      }
      EXPECT_EQ(inflater.corrupt(), c.corrupt);
      EXPECT_EQ(inflater.whole(), c.whole);
      if (c.whole) {
        EXPECT_TRUE(out == c.inflated) << out.size() << " of " << c.inflated.size();
      }
    }
  }
  EXPECT_EQ(detail::coding_of(" GZIP "), Coding::gzip);
  EXPECT_EQ(detail::coding_of("x-gzip"), Coding::gzip);
  EXPECT_EQ(detail::coding_of("Deflate"), Coding::deflate);
  for (const char* other : {"identity", "br", "gzip, br", ""})
    EXPECT_FALSE(detail::coding_of(other)) << other;
}

// Every call asks for gzip and deflate unless its caller speaks of encodings (or wants the
// answer's length or a range of its bytes, as they are sent); what comes compressed is inflated,
// within the body's bound, and its headers no longer describe the compressed bytes.
TEST(HttpClient, CompressedAnswersAreAskedForAndInflatedWithinTheBound) {
  const std::string text = lines_of(3 << 20);  // inflated in many pieces
  const std::string gzip = compressed(text, 31);
  const std::string bomb = compressed(std::string(64 << 20, '\0'), 31);
  FakeServer server([&](const RecordedRequest& r) {
    const auto with = [](std::string body, const char* coding) {
      Reply reply = Reply::text(200, std::move(body));
      reply.headers.emplace_back("Content-Encoding", coding);
      return reply;
    };
    if (r.target == "/gzip") return with(gzip, "gzip");
    if (r.target == "/x-gzip") return with(gzip, "X-Gzip");
    if (r.target == "/deflate") return with(compressed(text, 15), "deflate");
    if (r.target == "/bare-deflate") return with(compressed(text, -15), "deflate");
    if (r.target == "/two-members")
      return with(compressed("first, ", 31) + compressed("second", 31), "gzip");
    if (r.target == "/gzip-chunked") {
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < gzip.size(); i += 1000) chunks.push_back(gzip.substr(i, 1000));
      Reply reply = Reply::chunked(std::move(chunks));
      reply.headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}};
      return reply;
    }
    if (r.target == "/bomb") return with(bomb, "gzip");
    if (r.target == "/corrupt") return with("\x1f\x8b\x08 not gzip", "gzip");
    if (r.target == "/cut") return with(gzip.substr(0, gzip.size() / 2), "gzip");
    if (r.target == "/br") return with("brotli bytes", "br");
    return Reply::text(200, "plain");
  });
  Client client;
  const struct {
    const char* path;
    std::string answer;  // empty: fails with `kind`
    HttpError::Kind kind = HttpError::Kind::other;
  } cases[] = {
      {"/gzip", text},
      {"/x-gzip", text},
      {"/deflate", text},
      {"/bare-deflate", text},
      {"/two-members", "first, second"},
      {"/gzip-chunked", text},
      {"/br", "brotli bytes"},  // not asked for: passed on as it came
      {"/bomb", "", HttpError::Kind::too_large},
      {"/corrupt", "", HttpError::Kind::other},
      {"/cut", "", HttpError::Kind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = make("GET", server.url(c.path));
    r.headers = {{"Content-Type", "application/json"}};
    r.max_body_bytes = 8 << 20;
    if (c.answer.empty()) {
      EXPECT_EQ(failure_kind(client, r), c.kind);
      continue;
    }
    const Response got = client.send(r);
    EXPECT_TRUE(got.body == c.answer) << got.body.size() << " bytes of " << c.answer.size();
    EXPECT_EQ(got.header("Content-Type"), "text/plain");
    const bool inflated = std::string_view(c.path) != "/br";
    EXPECT_EQ(got.header("Content-Encoding").has_value(), !inflated);
    EXPECT_EQ(got.header("Content-Length").has_value(), !inflated);
    // A stream is inflated as it arrives, never held whole.
    std::string streamed;
    std::size_t largest = 0;
    client.download(r, [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      streamed.append(piece);
      return true;
    });
    EXPECT_TRUE(streamed == c.answer) << streamed.size() << " bytes of " << c.answer.size();
    EXPECT_LE(largest, std::size_t(1) << 20);
  }
  std::size_t bomb_bytes = 0;
  client.download(make("GET", server.url("/bomb")), [&](std::string_view piece) {
    bomb_bytes += piece.size();
    return bomb_bytes < (std::size_t(1) << 20);
  });
  EXPECT_GE(bomb_bytes, std::size_t(1) << 20);
  EXPECT_THROW(client.download(make("GET", server.url("/corrupt")), [](auto) { return true; }),
               HttpError);

  // What the caller asks for goes as it asked, and comes as it came.
  Request own = make("GET", server.url("/gzip"));
  own.headers = {{"Accept-Encoding", "gzip"}};
  const Response raw = client.send(own);
  EXPECT_TRUE(raw.body == gzip);
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.header("Content-Length"), std::to_string(gzip.size()));
  Request range = make("GET", server.url("/plain"));
  range.headers = {{"Range", "bytes=0-1"}};
  client.send(range);
  client.send(make("HEAD", server.url("/plain")));
  const auto requests = server.requests();
  const auto asked = [&](std::size_t from_end) {
    return requests.at(requests.size() - from_end).header("Accept-Encoding");
  };
  EXPECT_EQ(asked(3), "gzip");
  EXPECT_FALSE(asked(2));
  EXPECT_FALSE(asked(1));
  EXPECT_EQ(requests.front().header("Accept-Encoding"), "gzip, deflate");
}

// The answers the process's calls buffer share one bound: past it a call fails as this server
// being at its limit (tried again later, it fits), and an answer larger than all of it is too
// large.
TEST(HttpClient, AnswersBeingReadShareOneBoundOfTheProcess) {
  constexpr std::size_t MIB = std::size_t(1) << 20;
  ::setenv("KIVO_HTTP_MAX_ANSWER_BYTES_IN_FLIGHT", std::to_string(MIB).c_str(), 1);
  FakeServer endless([](const RecordedRequest&) {
    return Reply::chunked({std::string(700 << 10, 'e')}, /*hang_after=*/true);
  });
  FakeServer server([](const RecordedRequest& r) {
    if (r.target == "/half") return Reply::text(200, std::string(MIB / 2, 'h'));
    if (r.target == "/half-gzip") {
      Reply reply = Reply::text(200, compressed(std::string(MIB / 2, 'g'), 31));
      reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    }
    if (r.target == "/whole") return Reply::text(200, std::string(MIB + 1, 'w'));
    return Reply::text(200, std::string(10000, 's'));
  });
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %v");
  auto log = kivo::log::named("kivo.http");
  log->sinks().push_back(sink);
  Client client;
  std::thread holder([&] {
    EXPECT_EQ(failure_kind(client, make("GET", endless.url("/"))), HttpError::Kind::other);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (detail::AnswerRoom::held_by_all() < (700 << 10) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(detail::AnswerRoom::held_by_all(), std::size_t(700) << 10);
  for (const char* path : {"/half", "/half-gzip"}) {
    try {
      client.send(make("GET", server.url(path)));
      ADD_FAILURE() << path << " answered";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::at_capacity) << path;
      EXPECT_NE(dynamic_cast<const kivo_core::RetryLater*>(&e), nullptr) << path;
      EXPECT_EQ(upstream_failure(e).status, 503) << path;
    }
  }
  EXPECT_EQ(client.send(make("GET", server.url("/small"))).body.size(), 10000u);
  endless.stop();  // the held answer ends: its room is free again
  holder.join();
  EXPECT_EQ(detail::AnswerRoom::held_by_all(), 0u);
  EXPECT_EQ(client.send(make("GET", server.url("/half"))).body.size(), MIB / 2);
  EXPECT_EQ(client.send(make("GET", server.url("/half-gzip"))).body.size(), MIB / 2);
  EXPECT_EQ(failure_kind(client, make("GET", server.url("/whole"))), HttpError::Kind::too_large);
  // Downloads hold no room: their bytes go on as they come.
  std::size_t downloaded = 0;
  client.download(make("GET", server.url("/whole")), [&](std::string_view piece) {
    downloaded += piece.size();
    return true;
  });
  EXPECT_EQ(downloaded, MIB + 1);
  ::unsetenv("KIVO_HTTP_MAX_ANSWER_BYTES_IN_FLIGHT");
  log->sinks().pop_back();
  std::string room_text;
  std::istringstream lines(captured.str());
  for (std::string line; std::getline(lines, line);)
    if (line.find("Outside answers") != std::string::npos) room_text += line + "\n";
  EXPECT_EQ(room_text,
            "warning Outside answers being read are at this server's limit of 1048576 bytes: "
            "calls whose answer finds no room are answered 503 (logged once, until half of it "
            "is free again)\n"
            "info Outside answers find room again\n");
}

}  // namespace
}  // namespace kivo::http
