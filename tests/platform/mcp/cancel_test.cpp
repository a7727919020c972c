// A caller's notifications/cancelled ends its own tools/call at once, and nobody else's: the
// call's outside request is closed and the call answered. Behind two nodes the notice reaches the
// node holding the call through Redis.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/http_client/client.h"
#include "platform/mcp/in_flight.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"
#include "platform/web/server.h"
#include "tests/support/process.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using kivo::test_support::eventually;

// An outside service that takes requests and never answers; it sees when a caller closes.
class HangingPeer {
 public:
  HangingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  int requests() const { return requests_; }
  int closed() const { return closed_; }

 private:
  // Whether `fd` became readable before the test ended.
  bool readable(int fd) {
    while (!stop_) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      char buffer[4096];
      bool counted = false;
      while (readable(connection)) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ++closed_;
          break;
        }
        head.append(buffer, static_cast<std::size_t>(got));
        if (!counted && head.find("\r\n\r\n") != std::string::npos) {
          counted = true;
          ++requests_;
        }
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// An MCP server whose tool calls the hanging service, served on a port.
struct Served {
  Served() {
    auto server = std::make_shared<Server>("slow");
    Tool tool;
    tool.name = "fetch";
    tool.input_schema = json::parse(R"({"type": "object"})");
    tool.handler = [this](const json::object&, CallContext&) {
      http::Request request;
      request.url = peer.url();
      request.time_out_after(30s);
      return ToolResult::text(std::to_string(client.send(request).status));
    };
    server->add_tool(std::move(tool));
    StreamableHttpOptions options;
    options.calls = calls;
    auto root = std::make_shared<web::App>();
    root->mount("/slow", make_streamable_http_app(server, options));
    web::ServerOptions serving;
    serving.io_threads = 2;
    serving.access_log = false;
    web = std::make_unique<web::Server>(root, serving);
    web->start();
  }

  static std::string post(std::string_view credentials, std::string_view accept,
                          const std::string& body) {
    return "POST /slow/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Accept: " +
           std::string(accept) + "\r\nX-Api-Key: " + std::string(credentials) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Sends a cancel notice for request `id` as the caller of `credentials`; its status.
  int notice(std::string_view credentials, std::string_view id) {
    testing::RawClient c(web->port());
    c.send(post(credentials, "application/json, text/event-stream",
                R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": )"
                R"({"requestId": )" +
                    std::string(id) + R"(, "reason": "the user stopped it"}})"));
    return c.read_response().value_or(testing::WireResponse{}).status;
  }

  HangingPeer peer;
  http::Client client;
  std::shared_ptr<InFlightCalls> calls = std::make_shared<InFlightCalls>();
  std::unique_ptr<web::Server> web;
};

TEST(McpCancel, TheCallersNoticeEndsItsCallAndNoOtherNoticeDoes) {
  Served served;
  struct Case {
    const char* accept;
    const char* content_type;
    std::string body;  // of the answer to the cancelled call
  };
  for (const Case& c : {
           // The protocol sends no answer to a cancelled request: its stream ends without one.
           Case{"application/json, text/event-stream", "text/event-stream", ""},
           Case{
               "application/json", "application/json",
               R"({"jsonrpc":"2.0","id":7,"error":{"code":-32800,"message":"Request cancelled"}})"},
       }) {
    SCOPED_TRACE(c.accept);
    const int requests = served.peer.requests();
    const int closed = served.peer.closed();
    testing::RawClient caller(served.web->port());
    ASSERT_TRUE(caller.send(served.post(
        "key-a:token-a", c.accept,
        R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "fetch"}})")));
    ASSERT_TRUE(eventually([&] { return served.peer.requests() == requests + 1; }, 10s));
    ASSERT_EQ(served.calls->size(), 1u);

    // Another caller, another id, the id as a string: each notice is taken and matches nothing.
    EXPECT_EQ(served.notice("key-b:token-b", "7"), 202);
    EXPECT_EQ(served.notice("key-a:token-b", "7"), 202);
    EXPECT_EQ(served.notice("key-a:token-a", "8"), 202);
    EXPECT_EQ(served.notice("key-a:token-a", R"("7")"), 202);
    EXPECT_EQ(served.calls->size(), 1u);
    EXPECT_EQ(served.peer.closed(), closed) << "a notice of another caller ended the call";

    EXPECT_EQ(served.notice("key-a:token-a", "7"), 202);
    // Far inside the outside call's 30 s: only the notice ends it.
    const std::optional<testing::WireResponse> answer = caller.read_response(false, 10s);
    ASSERT_TRUE(answer) << "the call was not ended by its caller's notice";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-type"), c.content_type);
    if (c.body.empty())
      EXPECT_EQ(answer->body, "");
    else
      EXPECT_EQ(json::parse(answer->body), json::parse(c.body)) << answer->body;
    EXPECT_TRUE(eventually([&] { return served.peer.closed() == closed + 1; }, 5s))
        << "the outside call stayed open";
    EXPECT_TRUE(eventually([&] { return served.calls->size() == 0; }, 5s));
  }
}

TEST(McpCancel, RegistryKeysCallsByCallerServerAndId) {
  InFlightCalls calls(2);
  fiber::CancelFlag request;
  const CallKey key{"caller", "github", "1"};
  auto call = calls.enter(key, &request);
  ASSERT_TRUE(call);
  for (const CallKey& other :
       {CallKey{"someone else", "github", "1"}, CallKey{"caller", "gmail", "1"},
        CallKey{"caller", "github", "2"}, CallKey{"caller", "github", R"("1")"}})
    EXPECT_EQ(calls.cancel_here(other), 0u)
        << other.caller << " " << other.server << " " << other.id;
  EXPECT_FALSE(call->cancelled());

  EXPECT_FALSE(calls.enter(CallKey{"", "github", "1"}, nullptr)) << "a caller without credentials";
  auto second = calls.enter(CallKey{"caller", "github", "2"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(calls.enter(CallKey{"caller", "github", "3"}, nullptr)) << "past the bound";

  EXPECT_EQ(calls.cancel_here(key), 1u);
  EXPECT_TRUE(call->cancelled());
  EXPECT_FALSE(second->cancelled());
  call.reset();
  EXPECT_EQ(calls.size(), 1u);

  // The request's caller going away cancels its call as well.
  auto third = calls.enter(CallKey{"caller", "github", "3"}, &request);
  request.cancel();
  EXPECT_TRUE(third->cancelled());
  EXPECT_FALSE(second->cancelled());
}

TEST(McpCancel, CredentialsMakeTheCallerIdentity) {
  auto identity = [](web::Headers headers) {
    return caller_identity(web::make_request("POST", "/mcp", std::move(headers)));
  };
  EXPECT_EQ(identity({}), "");
  const std::string a = identity({{"X-Api-Key", "k"}, {"Authorization", "Bearer t"}});
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, identity({{"authorization", "Bearer t"}, {"x-api-key", "k"}}));
  EXPECT_EQ(a.find('k'), std::string::npos) << "the identity holds a digest, not the key";
  EXPECT_NE(a, identity({{"X-Api-Key", "k"}, {"Authorization", "Bearer u"}}));
  EXPECT_NE(a, identity({{"X-Api-Key", "k"}}));
  EXPECT_NE(identity({{"X-Api-Key", "k"}}), identity({{"Authorization", "k"}}));
}

// Two nodes on one Redis: a notice taken by the node that holds no call reaches the one that
// does, and ends only the call of the notice's caller.
TEST(McpCancel, ANoticeReachesTheNodeHoldingTheCallThroughRedis) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  const std::string channel = "kivo:test:cancel:" + codec::hex_encode(codec::random_bytes(8));
  InFlightCalls holder;
  InFlightCalls other;
  holder.relay_through(url, channel);
  other.relay_through(url, channel);
  ASSERT_TRUE(eventually([&] { return holder.relaying() && other.relaying(); }, 10s));

  auto mine = holder.enter(CallKey{"caller a", "github", "7"}, nullptr);
  auto theirs = holder.enter(CallKey{"caller b", "github", "8"}, nullptr);
  // Taken in the order sent: by the time b's own notice has ended its call, b's notice for a's
  // id has been seen and has ended nothing.
  other.cancel(CallKey{"caller b", "github", "7"});
  other.cancel(CallKey{"caller b", "github", "8"});
  EXPECT_TRUE(eventually([&] { return theirs->cancelled(); }, 10s));
  EXPECT_FALSE(mine->cancelled());

  other.cancel(CallKey{"caller a", "github", "7"});
  EXPECT_TRUE(eventually([&] { return mine->cancelled(); }, 10s));
}

}  // namespace
}  // namespace kivo::mcp
