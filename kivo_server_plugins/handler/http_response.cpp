#include "kivo_server_plugins/handler/http_response.h"

#include <stdexcept>

#include "platform/json_text/writer.h"

namespace kivo::handler {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

Response::Response(int status_code, std::string body, std::string media_type,
                   ResponseHeaders headers)
    : status_code_(status_code),
      body_(std::move(body)),
      media_type_(std::move(media_type)),
      headers_(std::move(headers)) {}

Response::~Response() = default;

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

const std::string& Response::body() const { return body_; }

JsonResponse::JsonResponse(boost::json::value content, int status_code, ResponseHeaders headers)
    : Response(status_code, {}, "application/json", std::move(headers)),
      content_(std::move(content)) {}

const std::string& JsonResponse::body() const {
  if (!serialised_) serialised_ = kivo::json_text::compact(content_);
  return *serialised_;
}

RedirectResponse::RedirectResponse(std::string url, int status_code, ResponseHeaders headers)
    : Response(status_code, {}, {}, std::move(headers)), url_(std::move(url)) {
  headers_.emplace_back("location", url_);
}

StreamingResponse::StreamingResponse(ChunkSource next_chunk, std::string media_type,
                                     int status_code, ResponseHeaders headers)
    : Response(status_code, {}, std::move(media_type), std::move(headers)),
      next_chunk_(std::move(next_chunk)) {}

const std::string& StreamingResponse::body() const {
  throw std::logic_error("a streamed response has no body");
}

}  // namespace kivo::handler
