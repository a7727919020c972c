#pragma once
// A loopback server that speaks the Redis wire form and answers every command it reads with the
// same bytes: a broken or hostile Redis for the clients' tests.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/descriptors.h"

namespace kivo::test_support {

class ScriptedRedis {
 public:
  explicit ScriptedRedis(std::string reply) : reply_(std::move(reply)) {
    if (::pipe(wake_) != 0) throw std::runtime_error("cannot open a pipe");
    listener_ = bind_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedis() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (const auto& [fd, client] : clients_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  struct Client {
    std::string in;
    std::string out;
  };

  // Takes the commands `in` holds whole (arrays of bulk strings); how many.
  static int take_commands(std::string& in) {
    int commands = 0;
    std::size_t at = 0;
    const auto number = [&](char type, long& value) {
      if (at >= in.size() || in[at] != type) return false;
      const auto end = in.find("\r\n", at);
      if (end == std::string::npos) return false;
      value = std::strtol(in.c_str() + at + 1, nullptr, 10);
      at = end + 2;
      return true;
    };
    for (;;) {
      const std::size_t start = at;
      long words = 0;
      bool whole = number('*', words);
      for (long i = 0; whole && i < words; ++i) {
        long size = 0;
        whole = number('$', size) && at + static_cast<std::size_t>(size) + 2 <= in.size();
        if (whole) at += static_cast<std::size_t>(size) + 2;
      }
      if (!whole) {
        in.erase(0, start);
        return commands;
      }
      ++commands;
    }
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [fd, client] : clients_)
        fds.push_back({fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) clients_[fd];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        auto& client = clients_[fds[i].fd];
        bool gone = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
        if (fds[i].revents & POLLIN) {
          char buffer[16 * 1024];
          const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got <= 0) gone = true;
          if (got > 0) client.in.append(buffer, static_cast<std::size_t>(got));
          for (int n = take_commands(client.in); n > 0; --n) client.out += reply_;
        }
        if (!gone && (fds[i].revents & POLLOUT)) {
          const ssize_t sent =
              ::send(fds[i].fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent < 0) gone = true;
          if (sent > 0) client.out.erase(0, static_cast<std::size_t>(sent));
        }
        if (gone) {
          ::close(fds[i].fd);
          clients_.erase(fds[i].fd);
        }
      }
    }
  }

  std::string reply_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::map<int, Client> clients_;  // touched by the serving thread only, until it is joined
  std::thread thread_;
};

}  // namespace kivo::test_support
