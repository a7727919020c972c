// At the open-files limit, idle keep-alive connections give up their descriptors so that a new
// caller is served. Its own binary: it lowers the limit of the whole process.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/web/server.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::web {
namespace {

using kivo::testing::RawClient;

constexpr const char* REQUEST = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the iterator's own
}

TEST(DescriptorLimit, IdleKeepAliveConnectionsMakeRoomForANewCaller) {
  auto app = std::make_shared<App>();
  app->route("GET", "/ping", [](Request&) { return text_response(200, "pong"); });
  ServerOptions options;
  options.io_threads = 2;
  Server server(app, options);
  server.start();

  // Twenty callers served once and kept alive: each holds one descriptor on the server side.
  std::vector<RawClient> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().send(REQUEST));
    auto r = idle.back().read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  // Fill the process up to its limit but one: the new caller's socket takes that one, so the
  // server's accept finds none left.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlim_t limit = open_descriptors() + 40;
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  while (open_descriptors() + 1 < limit) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }

  RawClient caller(server.port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.send(REQUEST));
  auto answer = caller.read_response();
  ASSERT_TRUE(answer) << "the new caller was not served at the descriptor limit";
  EXPECT_EQ(answer->status, 200);

  // The room came from the longest-idle connections.
  int closed = 0;
  for (RawClient& c : idle) closed += c.wait_closed(std::chrono::milliseconds(100)) ? 1 : 0;
  EXPECT_GE(closed, 1);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  server.stop();
}

}  // namespace
}  // namespace kivo::web
