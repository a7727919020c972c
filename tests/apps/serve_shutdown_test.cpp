// `kivo serve` (the test host) stopped while callback deliveries to a peer that accepts and never
// answers are pending: it exits within the delivery wait, and opens no delivery connection once
// it has logged that it gave up on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "kivo_server_plugins/common/callback.h"
#include "platform/http_client/client.h"
#include "tests/support/process.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using kivo::test_support::eventually;

// A loopback port that accepts every connection, counts it and never answers.
class SilentPeer {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back. The
  // thread starts last, once the socket listens and the port is known, so url() is usable as soon
  // as the constructor returns.
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot open a loopback port");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees the flag after at most one 50 ms poll. The listener is closed only after the
  // join, because the thread still polls it until then.
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }

 private:
  // Accepts, and closes each connection once its client has closed it.
  void run() {
    // Entry 0 is the listener throughout; clients take the entries from 1 on.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Goes from the back so that erasing an entry moves only those already visited, and stops
      // before the listener: with three entries it visits 2, then 1.
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        // Request bytes are read and dropped; only end of stream or an error ends the connection.
        if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          // Never lowered when a client leaves, so this is the total of connections ever accepted,
          // not of those open.
          ++accepted_;
          fds.push_back({fd, POLLIN, 0});
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic, like the counter below, since the test's thread and the peer's thread both use it.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Gives an empty string when the file cannot be opened, so a poll that runs before the log exists
// simply tries again.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(ServeShutdown, PendingDeliveriesAreGivenUpOnceWithinTheBound) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-shutdown-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log_path = dir / "serve.log";
  SilentPeer peer;
  // The peer listens on loopback, hence the setting that lets callbacks go to private addresses.
  const pid_t serve = kivo::test_support::spawn(
      {SERVE_TEST_HOST, "serve", "--port", "0"},
      {"KIVO_DATA_DIR=" + (dir / "var").string(), "KIVO_LOG_LEVEL=info",
       "KIVO_BROKER_URL=", "KIVO_CACHE_URL=memory", "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"},
      log_path.string());
  std::string base;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string text = read_file(log_path);
    if (!std::regex_search(text, m, std::regex("listening on (http://[0-9.]+:[0-9]+)")))
      return false;
    base = m[1];
    return true;
  })) << read_file(log_path);

  // Three answers whose results go to 20 URLs each at the peer: 60 deliveries pending.
  json::array urls;
  for (int i = 0; i < 20; ++i) urls.emplace_back(peer.url("/hook/" + std::to_string(i)));
  kivo::http::Client client;
  for (int i = 0; i < 3; ++i) {
    kivo::http::Request request;
    request.method = "POST";
    request.url = base + "/api/test_plugin/deliver";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::serialize(json::object{{"callback_urls", urls}});
    request.connect_timeout = 5s;
    request.timeout = 10s;
    const auto response = client.send(request);
    ASSERT_EQ(response.status, 200) << response.body;
  }
  // The signal must find every delivery under way: 3 requests with 20 URLs each make 60
  // connections.
  ASSERT_TRUE(eventually([&] { return peer.accepted() >= 60; })) << peer.accepted();

  ::kill(serve, SIGTERM);
  // The delivery wait, the moment the abandoned deliveries get to unwind, and some slack; a
  // second wait at exit would pass it.
  const auto deadline =
      std::chrono::steady_clock::now() + kivo::common::callback::SHUTDOWN_DELIVERY_WAIT + 5s;
  int at_give_up = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // Counted before the log is read: a connection opened after the give-up line was seen
        // cannot slip into this number. Each poll overwrites it, so the value from the successful
        // poll remains.
        at_give_up = peer.accepted();
        return read_file(log_path).find("Gave up on 3 callback deliveries") != std::string::npos;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                            std::chrono::steady_clock::now())))
      << read_file(log_path);
  // Gets only what is left of the same deadline, clamped at zero in case the wait above used it
  // up.
  const int status = kivo::test_support::wait_exit(
      serve, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())));
  // Still running at the deadline: it is killed and reaped so that no process outlives the test,
  // while status stays -1 and fails the check below.
  if (status == -1) {
    ::kill(serve, SIGKILL);
    kivo::test_support::wait_exit(serve);
  }
  EXPECT_EQ(status, 0) << read_file(log_path);
  EXPECT_EQ(peer.accepted(), at_give_up) << "delivery connections after the give-up";
  const std::string text = read_file(log_path);
  const auto gave_up = text.find("Gave up on");
  // Searches from the give-up line on, so retries logged before it are allowed.
  EXPECT_EQ(text.find("Retrying in", gave_up), std::string::npos) << text.substr(gave_up);
  EXPECT_NE(text.find("abandoned at shutdown"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
