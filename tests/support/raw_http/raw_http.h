#pragma once
// A deliberately small HTTP/1.1 client on a raw socket, so tests control every byte: connect,
// send bytes, read answers, and see whether the server closed the connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::testing {

struct WireResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First header of this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);  // 127.0.0.1
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends everything, or stops quietly when the peer is gone; false then.
  bool send(std::string_view data);
  // Reads one response; nothing when the connection ends first or `limit` passes.
  std::optional<WireResponse> read_response(
      bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the server has closed the connection (end of stream or reset).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the socket now, as a caller that goes away.
  void close();

 private:
  bool fill(std::chrono::milliseconds limit);

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace kivo::testing
