// Writing answers: whole bodies, streamed bodies, refusals that close the connection.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>

#include "platform/request/log.h"
#include "platform/web/logger.h"
#include "platform/web/server_impl.h"

namespace kivo::web {

namespace {

// After refusing a request, unread input is drained for a while so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

// Reasons of 5xx answers are logged up to this many bytes.
constexpr std::size_t LOGGED_REASON_BYTES = 300;
constexpr std::string_view CUT_SHORT = "the answer was cut short";

// The head of an answer as Beast writes it, without building its fields: the status line, the
// handler's headers with each repeated name kept beside its first and their values without the
// spaces and tabs at either end, the request's id, then Connection as `keep_alive` needs it and a
// Content-Length of `length` (Transfer-Encoding: chunked for a streamed answer of HTTP/1.1 with
// none). True when the handler's headers ask to close the connection.
bool write_head(std::string& out, const Response& r, unsigned version, std::string_view request_id,
                bool keep_alive, std::optional<std::size_t> length, bool streamed = false) {
  const auto skipped = [](std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
           iequals(name, "connection") || iequals(name, "keep-alive") ||
           iequals(name, "x-request-id");
  };
  const auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  const auto digit = [](unsigned n) { return static_cast<char>('0' + n % 10); };
  const auto code = static_cast<unsigned>(r.status);  // 100 to 999: sane()
  out.append("HTTP/").append({digit(version / 10), '.', digit(version), ' '});
  out.append({digit(code / 100), digit(code / 10), digit(code), ' '});
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(r.status));
  out.append(reason.data(), reason.size()).append("\r\n");
  bool close = false;
  const Headers& headers = r.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (iequals(name, "connection") && beast::iequals(value, "close")) close = true;
    if (skipped(name)) continue;
    const auto named = [&n = name](const auto& h) { return iequals(h.first, n); };
    // Its group went out with an earlier header of the name.
    if (std::any_of(headers.begin(), headers.begin() + i, named)) continue;
    for (auto h = headers.begin() + i; h != headers.end(); ++h)
      if (named(*h)) line(h->first, trim_ows(h->second));
  }
  line("X-Request-Id", request_id);
  if (close) keep_alive = false;
  const auto connection = [&] {
    if (version >= 11 && !keep_alive) line("Connection", "close");
    if (version < 11 && keep_alive) line("Connection", "keep-alive");
  };
  // Beast's order: a whole body's length after Connection, a streamed one's framing before it.
  if (!streamed) connection();
  if (streamed && !length && version >= 11) line("Transfer-Encoding", "chunked");
  if (length) line("Content-Length", std::to_string(*length));
  if (streamed) connection();
  out.append("\r\n");
  return close;
}

// What a 5xx answer tells its caller: the text of an error body ({"detail": ...}, or
// "error_description" and "error"), or a plain text body, cut short.
std::string reason_of(const Response& r) {
  const std::string_view body = r.shared_body ? std::string_view(*r.shared_body) : r.body;
  std::string reason;
  if (body.starts_with('{') && body.size() <= 64 * 1024) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(body, ec);
    if (const boost::json::object* o = ec ? nullptr : v.if_object()) {
      for (const char* key : {"detail", "error_description", "error"}) {
        const boost::json::value* text = o->if_contains(key);
        if (text && text->is_string()) {
          reason = text->get_string();
          break;
        }
      }
    }
  } else if (r.header("content-type").value_or("").starts_with("text/plain")) {
    reason = body.substr(0, LOGGED_REASON_BYTES);
  }
  if (reason.size() > LOGGED_REASON_BYTES) reason.resize(LOGGED_REASON_BYTES);
  return reason;
}

// Ends the exchange's wait for an answer; the id of a request whose head could not be read is
// made here.
std::string_view answering(Exchange& exchange) {
  exchange.unanswered = false;
  if (exchange.context->id.empty()) new_request_id(exchange.context->id);
  return exchange.context->id;
}

}  // namespace

void Server::Impl::log_access(Connection& c, int status, std::string_view reason) {
  if (!options.access_log && (status < 500 || c.exchange.refusal_logged)) return;
  const Exchange& e = c.exchange;
  request::log_access(*e.context, *web_logger(), e.method, e.path, status,
                      SteadyClock::now() - e.started, reason);
}

// The answer bytes a connection holds until they are sent, counted in the server's total;
// a share that passes the bound has the connections whose answers stalled longest closed.
class Server::Impl::AnswerHold {
 public:
  AnswerHold(Impl& server, Connection& c) : server_(server), c_(c) {}
  ~AnswerHold() { set(0); }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  // The reader took bytes, or new ones wait for it: the stall clock starts again.
  void moved() { c_.answer_moved = SteadyClock::now().time_since_epoch().count(); }

  void set(std::size_t bytes) {
    if (bytes == held_) return;
    moved();
    const std::size_t change = bytes - held_;  // a drop wraps around, as the counts do
    c_.answer_held.fetch_add(change);
    const std::size_t after = server_.answer_bytes.fetch_add(change) + change;
    const bool grew = bytes > held_;
    held_ = bytes;
    if (grew && after > server_.options.max_answer_bytes_in_flight)
      server_.drop_stalled_answers(c_);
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

asio::awaitable<void> Server::Impl::answer_and_close(Connection& c, Response r, unsigned version) {
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  c.head_out.clear();
  write_head(c.head_out, r, version, answering(c.exchange), false,
             bodiless ? std::nullopt : std::optional<std::size_t>(r.body.size()));
  // A body on an answer that has none, refused as Beast's prepare_payload refuses it.
  if (bodiless && !r.body.empty()) throw std::invalid_argument("invalid response body");
  const std::string reason = r.status >= 500 ? reason_of(r) : std::string();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(c.head_out), asio::buffer(r.body)};
  c.stream.expires_after(send_timeout());
  auto [ec, n] = co_await asio::async_write(c.stream, parts, TUPLE);
  log_access(c, r.status, reason);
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
asio::awaitable<bool> Server::Impl::respond(Connection& c, const RequestMessage& msg, Response res,
                                            bool keep_alive, fiber::CancelFlag& flag) {
  if (res.stream) co_return co_await respond_streamed(c, msg, std::move(res), keep_alive, flag);
  // The body is sent from where it is: the response's own text or the shared one, after the head
  // written into the connection's buffer.
  const bool head_request = msg.method() == http::verb::head;
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  const std::string_view body = bodiless          ? std::string_view()
                                : res.shared_body ? *res.shared_body
                                                  : res.body;
  std::optional<std::size_t> length = body.size();
  if (head_request && bodiless) length.reset();
  c.head_out.clear();
  if (write_head(c.head_out, res, msg.version(), answering(c.exchange), keep_alive, length))
    keep_alive = false;
  AnswerHold hold(*this, c);
  const bool held = !head_request && !res.shared_body;
  if (held) hold.set(body.size());
  // Written as the reader takes it: the time of each step tells an answer being read from one
  // that is not. The body stays held whole until the last byte is taken.
  const std::array<asio::const_buffer, 2> parts{
      asio::buffer(c.head_out), asio::buffer(body.data(), head_request ? 0 : body.size())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
  c.stream.expires_after(send_timeout());
  beast::error_code ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    auto [write_ec, n] = co_await c.stream.async_write_some(rest, TUPLE);
    ec = write_ec;
    rest.consume(n);
    if (held && n > 0) hold.moved();
  }
  log_access(c, res.status,
             ec                  ? std::string(CUT_SHORT)
             : res.status >= 500 ? reason_of(res)
                                 : std::string());
  co_return !ec && keep_alive && !c.answer_dropped.load();
}

// Its own coroutine: its frame (the sink) is only allocated for streamed answers.
asio::awaitable<bool> Server::Impl::respond_streamed(Connection& c, const RequestMessage& msg,
                                                     Response res, bool keep_alive,
                                                     fiber::CancelFlag& flag) {
  const bool head = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  // Streamed: a declared length goes as Content-Length; otherwise HTTP/1.1 gets chunks and
  // HTTP/1.0 the raw body ended by closing.
  const auto length = res.stream_length;
  const bool chunked = !length && version >= 11;
  if (!chunked && !length) keep_alive = false;
  c.head_out.clear();
  if (write_head(c.head_out, res, version, answering(c.exchange), keep_alive, length, true))
    keep_alive = false;
  c.stream.expires_after(send_timeout());
  auto [header_ec, header_n] =
      co_await asio::async_write(c.stream, asio::buffer(c.head_out), TUPLE);
  if (header_ec || head) {
    log_access(c, res.status, {});
    co_return !header_ec && keep_alive;
  }

  SocketSink sink(*this, c, chunked, flag, length);
  bool produced = false;
  auto produce = [producer = std::move(res.stream), &sink, &produced, &c] {
    try {
      producer(sink);
      produced = true;
    } catch (const std::exception& e) {
      web_logger()->error("Streamed response for {} {} failed: {}", c.exchange.method,
                          c.exchange.path, e.what());
    } catch (...) {
      web_logger()->error("Streamed response for {} {} failed", c.exchange.method, c.exchange.path);
    }
  };
  co_await on_fiber(c, produce, &flag);
  // A failed producer leaves the body unterminated, so the client sees it was cut off.
  bool whole = produced && !sink.failed() && (!length || sink.written() == *length);
  if (whole && chunked) {
    c.stream.expires_after(send_timeout());
    auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), TUPLE);
    whole = !ec;
  }
  log_access(c, res.status, whole ? "" : CUT_SHORT);
  co_return whole&& keep_alive;
}

}  // namespace kivo::web
