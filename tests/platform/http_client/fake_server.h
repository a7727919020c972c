#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for client tests: records every request and
// answers what the test's handler says, including hanging, closing and chunked answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::http::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;    // chunked bodies already decoded
  int connection = 0;  // 1-based number of the accepted connection

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Action { respond, hang, close, chunked, raw };
  Action action = Action::respond;
  int status = 200;
  HeaderList headers;
  std::string body;
  std::vector<std::string> chunks;         // Action::chunked
  bool hang_after_chunks = false;          // Action::chunked: never send the final chunk
  std::chrono::milliseconds chunk_gap{0};  // Action::chunked: pause before each chunk
  bool close_after = false;  // close the connection after the reply, without saying so first

  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply hang();
  static Reply close();
  static Reply chunked(std::vector<std::string> chunks, bool hang_after = false);
  // `bytes` written as they are (status line and headers included), then the connection hangs.
  static Reply raw(std::string bytes);
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // The handler runs on the connection's thread; it must be thread-safe.
  explicit FakeServer(Handler handler = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  int connections() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }  // connections this server closed
  // Polls until `n` requests were recorded or the deadline passes.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd, int connection);
  bool write_reply(int fd, const RecordedRequest& request, const Reply& reply);
  void hang_until_stopped();
  // False once the server stops.
  bool pause(std::chrono::milliseconds length);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stopped_cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kivo::http::testing
