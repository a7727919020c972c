#pragma once
// Descriptors and sockets for tests that watch what a process holds open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace kivo::test_support {

// Descriptors the process holds open (the count's own directory handle left out).
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;
}

// A socket bound to a free loopback port, listening unless `backlog` is 0; `port` is set.
inline int bind_loopback(std::uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback listener that never accepts: the kernel completes connections to it, and nothing
// ever answers them.
class SilentListener {
 public:
  SilentListener() : fd_(bind_loopback(port_)) {}
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // set by bind_loopback, before fd_
  int fd_;
};

}  // namespace kivo::test_support
