/*
 * Builds the answers handlers return and, for callers in the same process, gathers a streamed or
 * shared body into plain text. Most builders go through raw_response, which sets the status and
 * content type; shared_response and streamed then leave the plain body empty and attach their own
 * source. A producer attached by streamed does not run until something calls it with a sink, such
 * as collect_stream.
 */
#include "platform/web/response.h"

#include "platform/json_text/writer.h"

namespace kivo::web {

namespace {

// Never asks the producer to stop. It holds a reference, so the string must outlive the sink.
class StringSink : public ChunkSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view data) override {
    out_.append(data);
    return true;
  }

 private:
  std::string& out_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
  replace_header(headers, name, std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

Response json_response(int status, const boost::json::value& body) {
  return raw_response(status, kivo::json_text::compact(body), "application/json");
}

Response error_response(int status, std::string_view detail) {
  // The text json_response gives for {"detail": detail}, without building the object.
  constexpr std::string_view OPEN = "{\"detail\":";
  std::string body;
  // The 3 covers the two quotes around the detail and the closing brace; escapes can still make
  // the text grow.
  body.reserve(OPEN.size() + detail.size() + 3);
  body.append(OPEN);
  kivo::json_text::append_compact(body, boost::json::string_view(detail.data(), detail.size()));
  body.push_back('}');
  return raw_response(status, std::move(body), "application/json");
}

Response redirect(std::string url, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("location", std::move(url));
  return r;
}

Response text_response(int status, std::string text, std::string content_type) {
  return raw_response(status, std::move(text), std::move(content_type));
}

Response raw_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::string quoted_input(std::string_view input) {
  constexpr std::size_t QUOTED_INPUT_BYTES = 200;
  if (input.size() <= QUOTED_INPUT_BYTES) return std::string(input);
  // Reading input[end] is in range because the input is longer than 200 bytes here. Continuation
  // bytes are stepped over backwards: if a two-byte character fills bytes 199 and 200, end drops
  // to 199 and the whole character is left out.
  std::size_t end = QUOTED_INPUT_BYTES;
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "...";
}

std::string html_escape(std::string_view text) {
  constexpr std::string_view SPECIAL = "&<>\"'";
  // Same order as SPECIAL: the position found there is the index here.
  constexpr std::string_view ENTITIES[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const std::size_t at = SPECIAL.find(c);
    if (at == std::string_view::npos)
      out += c;
    else
      out += ENTITIES[at];
  }
  return out;
}

Response shared_response(int status, std::shared_ptr<const std::string> body,
                         std::string content_type) {
  Response r = raw_response(status, {}, std::move(content_type));
  r.shared_body = std::move(body);
  return r;
}

// The producer runs after this returns, so what it captures must live until then.
Response streamed(std::string content_type, StreamProducer producer, int status) {
  Response r = raw_response(status, {}, std::move(content_type));
  r.stream = std::move(producer);
  return r;
}

void collect_stream(Response& response) {
  // Taking the producer out first leaves the response an ordinary one with a whole body, and a
  // second call does nothing.
  if (StreamProducer producer = std::exchange(response.stream, nullptr)) {
    response.body.clear();
    StringSink sink(response.body);
    producer(sink);
  } else if (response.shared_body) {
    response.body = *response.shared_body;
    response.shared_body = nullptr;
  }
}

}  // namespace kivo::web
