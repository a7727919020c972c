// Writing answers: whole bodies, streamed bodies, refusals that close the connection.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/web/logger.h"
#include "platform/web/server_impl.h"

namespace kivo::web {

namespace {

// After refusing a request, unread input is drained for a while so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

// The status line and the handler's headers; true when they ask to close the connection.
template <class Message>
bool fill_head(Message& out, const Response& r, unsigned version) {
  out.version(version);
  out.result(static_cast<unsigned>(r.status));
  bool close = false;
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "connection") && beast::iequals(value, "close")) close = true;
    // Framing headers are the server's business, never the handler's.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection") || iequals(name, "keep-alive"))
      continue;
    out.insert(name, value);
  }
  return close;
}

}  // namespace

// The answer bytes a connection holds until they are sent, counted in the server's total;
// a share that passes the bound has the connections holding the most closed.
class Server::Impl::AnswerHold {
 public:
  AnswerHold(Impl& server, Connection& c) : server_(server), c_(c) {}
  ~AnswerHold() { set(0); }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  void set(std::size_t bytes) {
    if (bytes >= held_) {
      const std::size_t more = bytes - held_;
      c_.answer_held.fetch_add(more);
      const std::size_t after = server_.answer_bytes.fetch_add(more) + more;
      held_ = bytes;
      if (more > 0 && after > server_.options.max_answer_bytes_in_flight)
        server_.drop_biggest_answers(c_);
    } else {
      c_.answer_held.fetch_sub(held_ - bytes);
      server_.answer_bytes.fetch_sub(held_ - bytes);
      held_ = bytes;
    }
  }

 private:
  Impl& server_;
  Connection& c_;
  std::size_t held_ = 0;
};

// Writes a streamed body from the producer's fiber; each write waits until the socket took it.
class Server::Impl::SocketSink : public ChunkSink {
 public:
  SocketSink(Impl& server, Connection& c, bool chunked, fiber::CancelFlag& flag,
             std::optional<std::uint64_t> limit)
      : server_(server), c_(c), chunked_(chunked), hold_(server, c), flag_(flag), limit_(limit) {}

  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    if (limit_ && written_ + data.size() > *limit_) {
      failed_ = true;  // more than the declared length: the connection is closed
      flag_.cancel();
      return false;
    }
    written_ += data.size();
    hold_.set(data.size());  // the producer's bytes, until the socket took them
    fiber::Waiter done;
    beast::error_code result;
    asio::post(c_.stream.get_executor(), [this, data, &done, &result] {
      c_.stream.expires_after(server_.send_timeout());
      auto on_written = [&done, &result](beast::error_code ec, std::size_t) {
        result = ec;
        done.wake();
      };
      if (chunked_) {
        asio::async_write(c_.stream, http::make_chunk(asio::const_buffer(data.data(), data.size())),
                          std::move(on_written));
      } else {
        asio::async_write(c_.stream, asio::const_buffer(data.data(), data.size()),
                          std::move(on_written));
      }
    });
    done.wait();
    hold_.set(0);
    failed_ = static_cast<bool>(result);
    if (failed_) flag_.cancel();  // the caller is gone: what the producer still calls may stop
    return !failed_;
  }

  bool failed() const { return failed_; }
  std::uint64_t written() const { return written_; }

 private:
  Impl& server_;
  Connection& c_;
  bool chunked_;
  AnswerHold hold_;
  fiber::CancelFlag& flag_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

asio::awaitable<void> Server::Impl::refuse(Connection& c, int status, std::string_view detail,
                                           unsigned version) {
  Response r = error_response(status, detail);
  co_await answer_and_close(c, std::move(r), version);
}

asio::awaitable<void> Server::Impl::answer_and_close(Connection& c, Response r, unsigned version) {
  http::response<http::string_body> out;
  fill_head(out, r, version);
  out.keep_alive(false);
  out.body() = std::move(r.body);
  out.prepare_payload();
  c.stream.expires_after(send_timeout());
  auto [ec, n] = co_await http::async_write(c.stream, out, TUPLE);
  if (ec) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(LINGER_TIME);
  std::array<char, 8192> scratch;
  for (std::size_t total = 0; total < LINGER_BYTES;) {
    auto [read_ec, got] = co_await c.stream.async_read_some(asio::buffer(scratch), TUPLE);
    if (read_ec) break;
    total += got;
  }
}
asio::awaitable<bool> Server::Impl::respond(Connection& c,
                                            const http::request<http::string_body>& msg,
                                            Response res, bool keep_alive,
                                            fiber::CancelFlag& flag) {
  if (res.stream) co_return co_await respond_streamed(c, msg, std::move(res), keep_alive, flag);
  // The body is sent from where it is: the response's own text or the shared one.
  http::response<http::span_body<const char>> out;
  if (fill_head(out, res, msg.version())) keep_alive = false;
  out.keep_alive(keep_alive);
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  const std::string_view body = bodiless          ? std::string_view()
                                : res.shared_body ? *res.shared_body
                                                  : res.body;
  AnswerHold hold(*this, c);
  if (msg.method() == http::verb::head) {
    if (!bodiless) out.content_length(body.size());
  } else {
    out.body() = {body.data(), body.size()};
    out.prepare_payload();
    if (!res.shared_body) hold.set(body.size());
  }
  c.stream.expires_after(send_timeout());
  auto [ec, n] = co_await http::async_write(c.stream, out, TUPLE);
  co_return !ec && keep_alive && !c.answer_dropped.load();
}

// Its own coroutine: its frame (serializer, sink) is only allocated for streamed answers.
asio::awaitable<bool> Server::Impl::respond_streamed(Connection& c,
                                                     const http::request<http::string_body>& msg,
                                                     Response res, bool keep_alive,
                                                     fiber::CancelFlag& flag) {
  const bool head = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  // Streamed: a declared length goes as Content-Length; otherwise HTTP/1.1 gets chunks and
  // HTTP/1.0 the raw body ended by closing.
  const auto length = res.stream_length;
  const bool chunked = !length && version >= 11;
  if (!chunked && !length) keep_alive = false;
  http::response<http::empty_body> out;
  if (fill_head(out, res, version)) keep_alive = false;
  if (chunked) out.chunked(true);
  if (length) out.content_length(*length);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{out};
  c.stream.expires_after(send_timeout());
  auto [header_ec, header_n] = co_await http::async_write_header(c.stream, serializer, TUPLE);
  if (header_ec) co_return false;
  if (head) co_return keep_alive;

  SocketSink sink(*this, c, chunked, flag, length);
  bool produced = false;
  std::function<void()> produce =
      [producer = std::move(res.stream), &sink, &produced,
       method = std::string(msg.method_string()),
       path = std::string(msg.target().substr(0, msg.target().find('?')))] {
        try {
          producer(sink);
          produced = true;
        } catch (const std::exception& e) {
          web_logger()->error("Streamed response for {} {} failed: {}", method, path, e.what());
        } catch (...) {
          web_logger()->error("Streamed response for {} {} failed", method, path);
        }
      };
  try {
    co_await on_fiber(c, std::move(produce), &flag);
  } catch (const fiber::NoRoom& e) {
    web_logger()->error("Streamed response for {} {} failed: {}", msg.method_string(),
                        msg.target().substr(0, msg.target().find('?')), e.what());
  }
  // A failed producer leaves the body unterminated, so the client sees it was cut off.
  if (!produced || sink.failed()) co_return false;
  if (length && sink.written() != *length) co_return false;  // fewer bytes than declared
  if (chunked) {
    c.stream.expires_after(send_timeout());
    auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), TUPLE);
    if (ec) co_return false;
  }
  co_return keep_alive;
}

}  // namespace kivo::web
