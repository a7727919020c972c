#pragma once
// An HTTP response: a whole body, or a producer that streams it in chunks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/web/request.h"

namespace kivo::web {

// Where a streamed body is written. write() blocks while the client is slow and returns
// false once the client is gone; the producer should then stop.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::string_view data) = 0;
};

using StreamProducer = std::function<void(ChunkSink&)>;

struct Response {
  int status = 200;
  Headers headers;  // sent in order; a name may repeat (Set-Cookie)
  std::string body;
  StreamProducer stream;  // when set, `body` is ignored and the body is sent chunked
  // A streamed body of exactly this many bytes: sent with Content-Length instead of chunks. A
  // producer that yields another count gets the connection closed.
  std::optional<std::uint64_t> stream_length = std::nullopt;
  // When set, the body instead of `body`: an immutable text that many answers share, sent
  // without a copy per connection.
  std::shared_ptr<const std::string> shared_body = nullptr;

  std::optional<std::string> header(std::string_view name) const;
  void set_header(std::string_view name, std::string value);  // replaces
  void add_header(std::string name, std::string value);       // appends
};

Response json_response(int status, const boost::json::value& body);
// {"detail": detail}
Response error_response(int status, std::string_view detail);
Response redirect(std::string url, int status = 307);
Response text_response(int status, std::string text,
                       std::string content_type = "text/plain; charset=utf-8");
Response raw_response(int status, std::string body, std::string content_type);
Response shared_response(int status, std::shared_ptr<const std::string> body,
                         std::string content_type);
Response streamed(std::string content_type, StreamProducer producer, int status = 200);
// Caller input as an error text quotes it: at most 200 bytes, cut at a character boundary, with
// "..." when cut, so that an answer never reflects a large input back.
std::string quoted_input(std::string_view input);
// Text safe inside HTML elements and quoted attributes, for HTML pages.
std::string html_escape(std::string_view text);

// Runs a streamed response's producer into `body`, or copies a shared body there (for
// in-process callers); no-op otherwise.
void collect_stream(Response& response);

}  // namespace kivo::web
