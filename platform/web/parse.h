#pragma once
// Reading a request head and body with Beast's parser: the checks the server adds to it, shared
// by the server and parse_request_bytes. Only platform/web sources include this (Beast).
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/web/request.h"
#include "platform/web/server.h"

namespace kivo::web::parse {

namespace http = boost::beast::http;

// Memory of a connection's request heads (Beast's fields: target, names, values), handed out in
// turn and taken back whole before the next head: a kept connection's heads need no heap. What
// does not fit comes from the heap, and the room grows to fit the next time, up to a bound.
class HeadRoom : public std::pmr::memory_resource {
 public:
  // Only with nothing of it in use: the fields given it are gone.
  void reset();

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::unique_ptr<std::byte[]> room_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::size_t wanted_ = 0;  // by the head since the last reset, the heap's part too
};

using RequestParser =
    http::request_parser<http::string_body, std::pmr::polymorphic_allocator<char>>;
using RequestMessage = RequestParser::value_type;

// A parser whose head goes in `room`; its body starts as `body`, emptied (for its room).
RequestParser make_parser(HeadRoom& room, std::string body = {});

// Empty when the head is acceptable, else the detail of a 400 answer: framing the parser would
// otherwise read past (a Transfer-Encoding other than one final chunked), and a missing,
// repeated or malformed Host.
std::string_view head_problem(const RequestParser& parser);
// The request as handlers see it, from a parsed message, written over `req` (every member: the
// texts keep their room); `body` false leaves the message's body (maybe still being read) alone
// and `req`'s empty. The body is moved, not copied.
void to_request(RequestMessage& msg, Request& req, bool body = true);
// Header and body limits of the options.
void configure(RequestParser& parser, const ServerOptions& options);
// Refusal of a parse error: status and detail; status 0 when the input just ended early.
std::pair<int, std::string_view> parse_refusal(const boost::beast::error_code& ec);

}  // namespace kivo::web::parse
