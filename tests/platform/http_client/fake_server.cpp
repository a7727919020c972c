/*
 * Runs a small HTTP/1.1 server on loopback for tests, with scripted replies that can also stall,
 * break off or send arbitrary bytes. One thread accepts connections and gives each its own thread,
 * which parses a request, records it, asks the handler for a reply and writes it, until either
 * side ends the connection. The mutex guards the recorded requests, the open descriptors and the
 * thread list. Stopping sets a flag, shuts the sockets down and signals the condition variable, so
 * that threads blocked in a read, a write or a scripted hang all come back to be joined.
 */
#include "tests/platform/http_client/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kivo::http::testing {
namespace {

// Bounds what is buffered while a line end is still being looked for, not the sum of all header
// lines.
constexpr std::size_t MAX_HEAD = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reader over one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // False means no more bytes will come: the peer closed, the read failed, or stop() shut the
  // socket down.
  bool fill() {
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Returns the line without its CRLF. Bytes read past it stay in `buf_`, so the start of a body
  // or a following request is not lost.
  std::optional<std::string> line() {
    for (;;) {
      const auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string out = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return out;
      }
      if (buf_.size() > MAX_HEAD || !fill()) return std::nullopt;
    }
  }
  std::optional<std::string> exactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Peeks the first byte so a TLS handshake is told apart from HTTP.
  std::optional<char> peek() {
    if (buf_.empty() && !fill()) return std::nullopt;
    return buf_.front();
  }

 private:
  // Borrowed: serve() closes it.
  int fd_;
  std::string buf_;
};

// Parses one whole request, body included; nullopt means the connection cannot go on, be it
// closed, cut short or malformed.
std::optional<RecordedRequest> read_request(Reader& in) {
  const auto first = in.peek();
  // Methods start with a capital letter, while a TLS handshake starts with byte 0x16. Rejecting
  // that here avoids waiting for a CRLF that may never come.
  if (!first || !std::isupper(static_cast<unsigned char>(*first))) return std::nullopt;
  const auto request_line = in.line();
  if (!request_line) return std::nullopt;
  RecordedRequest r;
  const auto sp1 = request_line->find(' ');
  const auto sp2 = request_line->find(' ', sp1 + 1);
  // Checking after both searches is fine: if `sp1` is npos, `sp1 + 1` wraps to 0 and the second
  // search finds nothing either.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = request_line->substr(0, sp1);
  r.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    const auto l = in.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    const auto colon = l->find(':');
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(std::string(trim(std::string_view(*l).substr(0, colon))),
                           std::string(trim(std::string_view(*l).substr(colon + 1))));
  }
  // Chunked framing wins over Content-Length; with neither header the body stays empty.
  const auto te = r.header("Transfer-Encoding");
  if (te && iequals(*te, "chunked")) {
    for (;;) {
      const auto size_line = in.line();
      if (!size_line) return std::nullopt;
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        while (true) {  // trailers up to the blank line
          const auto t = in.line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      // The chunk's own CRLF is read along with it but not stored: for size line "5", 7 bytes are
      // taken and 5 appended.
      const auto data = in.exactly(size + 2);
      if (!data) return std::nullopt;
      r.body.append(*data, 0, size);
    }
  } else if (const auto cl = r.header("Content-Length")) {
    const auto data = in.exactly(std::stoul(*cl));
    if (!data) return std::nullopt;
    r.body = *data;
  }
  return r;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

// Names match without regard to case, and the first of several equal headers is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.action = Action::hang;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.action = Action::close;
  return r;
}

// `bytes` go out exactly as given, with no status line or headers added, and the connection is
// then held open until the server stops.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.action = Action::raw;
  r.body = std::move(bytes);
  return r;
}

// Chunks must not be empty: one of size 0 would be written as the end of the body.
Reply Reply::chunked(std::vector<std::string> chunks, bool hang_after) {
  Reply r;
  r.action = Action::chunked;
  r.chunks = std::move(chunks);
  r.hang_after_chunks = hang_after;
  return r;
}

// The handler is called from the connection threads, so with several connections it may run
// concurrently and must guard its own state.
FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const RecordedRequest&) { return Reply::text(200, "ok"); };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free one, which getsockname reads back below, so servers can run
  // side by side.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Polls every 5 ms. Requests count once parsed, so the reply to the last one may not have been
// sent yet.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (requests_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void FakeServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining the acceptor first means no connection or thread can be added after the lists are
  // handled below, and that the listening descriptor is closed only when nobody uses it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without the lock, which serve() needs in order to finish.
    threads.swap(threads_);
  }
  // No wake-up is lost: the flag was set before the mutex was taken above, so a waiter has either
  // seen it or is already waiting.
  stopped_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void FakeServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const int connection = ++accepted_;
    std::lock_guard lock(mutex_);
    // Looked at again under the lock: a connection accepted just as stop() begins is closed here
    // instead of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void FakeServer::hang_until_stopped() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [this] { return stopping_.load(); });
}

// True when the full length has passed, false when the server is stopping and the reply should be
// given up.
bool FakeServer::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex_);
  return !stopped_cv_.wait_for(lock, length, [this] { return stopping_.load(); });
}

void FakeServer::serve(int fd, int connection) {
  Reader in(fd);
  while (!stopping_) {
    auto request = read_request(in);
    if (!request) break;
    request->connection = connection;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a request shows up in requests() even if its reply
      // hangs. The lock is released first, so the handler may call requests() itself.
      requests_.push_back(*request);
    }
    const Reply reply = handler_(*request);
    if (!write_reply(fd, *request, reply) || reply.close_after) break;
    const auto conn = request->header("Connection");
    if (conn && iequals(*conn, "close")) break;
  }
  // Removing and closing under one lock keeps stop() from shutting down a descriptor number that
  // has since been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
  ++closed_;
}

// Returns whether the connection may carry another request; false makes serve() close it.
bool FakeServer::write_reply(int fd, const RecordedRequest& request, const Reply& reply) {
  switch (reply.action) {
    case Reply::Action::hang:
      hang_until_stopped();
      return false;
    case Reply::Action::close:
      return false;
    case Reply::Action::raw:
      if (send_all(fd, reply.body)) hang_until_stopped();
      return false;
    case Reply::Action::respond:
    case Reply::Action::chunked:
      break;
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  if (reply.action == Reply::Action::chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!send_all(fd, head)) return false;
    for (const auto& c : reply.chunks) {
      if (reply.chunk_gap.count() > 0 && !pause(reply.chunk_gap)) return false;
      char size[32];
      // The size is in hex: a chunk of 26 bytes is announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", c.size());
      if (!send_all(fd, std::string(size) + c + "\r\n")) return false;
    }
    if (reply.hang_after_chunks) {
      hang_until_stopped();
      return false;
    }
    return send_all(fd, "0\r\n\r\n");
  }
  // A handler can set its own Content-Length, even one that does not match the body.
  if (!has_header(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += "\r\n";
  // A HEAD reply still announces the body's length but leaves the body out, as a client would
  // otherwise take those bytes for the next reply.
  if (request.method != "HEAD") head += reply.body;
  return send_all(fd, head);
}

}  // namespace kivo::http::testing
