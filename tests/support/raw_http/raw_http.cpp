#include "tests/support/raw_http/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace kivo::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}

}  // namespace

std::optional<std::string> WireResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connected_(other.connected_),
      closed_(other.closed_),
      buf_(std::move(other.buf_)) {}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<WireResponse> RawClient::read_response(bool head, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left(deadline))) return std::nullopt;
  }
  WireResponse r;
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  if (head_text.size() < 12) return std::nullopt;
  r.status = std::stoi(head_text.substr(9, 3));
  std::size_t line = head_text.find("\r\n");
  while (line != std::string::npos) {
    std::size_t next = head_text.find("\r\n", line + 2);
    std::string h =
        head_text.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    std::size_t colon = h.find(':');
    std::size_t value = h.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
    line = next;
  }
  if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
  if (auto te = r.header("transfer-encoding"); te && iequal(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(left(deadline))) return std::nullopt;
      }
      std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + size + 2) {
        if (!fill(left(deadline))) return std::nullopt;
      }
      r.body += buf_.substr(eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  std::size_t length = std::stoul(r.header("content-length").value_or("0"));
  while (buf_.size() < length) {
    if (!fill(left(deadline))) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!closed_ && Clock::now() < deadline) {
    if (!fill(std::min(left(deadline), std::chrono::milliseconds(50))) && closed_) return true;
  }
  return closed_;
}

bool RawClient::fill(std::chrono::milliseconds limit) {
  if (fd_ < 0 || closed_) return false;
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

}  // namespace kivo::testing
