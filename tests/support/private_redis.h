#pragma once
// A redis-server of one test's own on a free loopback port, to stop and start again mid-test
// (an outage) without touching the shared test services. No persistence: a restart is empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kivo_core/cache.h"
#include "tests/support/descriptors.h"

extern char** environ;

namespace kivo::test_support {

class PrivateRedis {
 public:
  PrivateRedis() : port_(free_port()) { start(); }
  ~PrivateRedis() { stop(); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Whether a redis-server is on PATH.
  static bool available() {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');)
      if (!dir.empty() && ::access((dir + "/redis-server").c_str(), X_OK) == 0) return true;
    return false;
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  // Starts the server (again) on the same port with the same options; returns once it answers.
  void start() {
    if (pid_ > 0) return;
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
        "--save",       "",       "--appendonly",        "no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start redis-server");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answers()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Stops the server by its pid and waits until it has exited.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static int free_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port, 0));
    return port;
  }

  // A PING on a new connection gets +PONG.
  bool answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool pong = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, "PING\r\n", 6) == 6) {
      char reply[8] = {};
      pong = ::read(fd, reply, sizeof reply - 1) > 0 && std::string(reply).starts_with("+PONG");
    }
    ::close(fd);
    return pong;
  }

  int port_;
  pid_t pid_ = -1;
};

// A redis-server of the test's own, started before the fixture beside it is built.
struct PrivateRedisHolder {
  PrivateRedisHolder() {
    if (PrivateRedis::available()) redis.emplace();
  }
  std::optional<PrivateRedis> redis;
};

// `Fixture` (built from a cache) on a Redis cache of its own redis-server, which a test stops and
// starts (`redis`) for an outage. Without a redis-server on PATH the test skips.
template <class Fixture>
class OnPrivateRedis : protected PrivateRedisHolder, public Fixture {
 protected:
  OnPrivateRedis() : Fixture(redis ? kivo_core::make_redis_cache_service(redis->url()) : nullptr) {}
  void SetUp() override {
    if (!redis) GTEST_SKIP() << "no redis-server on PATH";
    Fixture::SetUp();
  }
};

}  // namespace kivo::test_support
