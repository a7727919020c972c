// A request's bounds: the deadline the server writes from its request time-out, which ends the
// outbound calls made for the request, and the work that is the caller's no more.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fiber/cancel.h"
#include "platform/http_client/client.h"
#include "platform/request/context.h"
#include "platform/web/server.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::request {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port that takes connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no silent port");
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The server writes each request's deadline from its time-out; an outside call that hangs then
// ends at that deadline, through the client's own time-out path (504 naming the service), however
// long the call's own time-out. Without the setting, the call's own time-out holds.
TEST(RequestTimeout, EndsTheOutsideCallsOfARequestAtItsDeadline) {
  struct Case {
    std::chrono::milliseconds request_timeout;  // 0: none
    std::chrono::milliseconds call_timeout;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {1s, 30s, 900ms, 10s},
      {0ms, 2s, 1900ms, 20s},
  };
  const SilentPort silent;
  for (const Case& c : cases) {
    std::optional<Clock::duration> deadline_after_start;
    auto app = std::make_shared<web::App>();
    app->route("GET", "/call", [&](web::Request&) {
      const Context* context = current();
      const auto now = Clock::now();
      deadline_after_start.reset();
      if (context != nullptr && context->deadline) deadline_after_start = *context->deadline - now;
      http::Request call;
      call.service = "Silent API";
      call.url = silent.url();
      call.time_out_after(c.call_timeout);
      try {
        http::default_client().send(call);
        return web::text_response(200, "answered");
      } catch (const http::HttpError& e) {
        const http::UpstreamFailure failure = http::upstream_failure(e);
        return web::error_response(failure.status, failure.message);
      }
    });
    web::ServerOptions options;
    options.request_timeout = c.request_timeout;
    web::Server server(app, options);
    server.start();
    testing::RawClient client(server.port());
    const auto started = Clock::now();
    client.send("GET /call HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto answer = client.read_response(false, 30s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer) << c.request_timeout.count();
    EXPECT_EQ(answer->status, 504);
    EXPECT_NE(answer->body.find("Silent API did not answer in time"), std::string::npos)
        << answer->body;
    EXPECT_GE(took, c.at_least) << c.request_timeout.count();
    EXPECT_LT(took, c.below) << c.request_timeout.count();
    if (c.request_timeout.count() > 0) {
      ASSERT_TRUE(deadline_after_start);
      EXPECT_GT(*deadline_after_start, 0s);
      EXPECT_LE(*deadline_after_start, c.request_timeout);
    } else {
      EXPECT_FALSE(deadline_after_start);
    }
  }
}

// A cancel scope with a flag changes only the cancel; one without lifts the deadline too, as its
// work is the caller's no more; each gives back what it changed.
TEST(CancelScope, WorkThatIsTheCallersNoMoreHasNoDeadline) {
  fiber::CancelFlag request_flag, other_flag;
  Context context;
  context.cancel = &request_flag;
  const auto deadline = Clock::now() + 1h;
  context.deadline = deadline;
  const Scope scope(&context);
  {
    const CancelScope call(&other_flag);
    EXPECT_EQ(current_cancel_flag(), &other_flag);
    EXPECT_EQ(current()->deadline, deadline);
  }
  {
    const CancelScope shield(nullptr);
    EXPECT_EQ(current_cancel_flag(), nullptr);
    EXPECT_FALSE(current()->deadline);
  }
  EXPECT_EQ(current(), &context);
  EXPECT_EQ(context.cancel, &request_flag);
  EXPECT_EQ(context.deadline, deadline);
}

}  // namespace
}  // namespace kivo::request
