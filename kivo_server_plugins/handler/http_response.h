#pragma once
// Response objects that route handlers may return instead of data. The serving handlers
// turn them into the web server's own responses.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace kivo::handler {

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// A plain response: status, raw body bytes and headers.
class Response {
 public:
  explicit Response(int status_code = 200, std::string body = {}, std::string media_type = {},
                    ResponseHeaders headers = {});
  virtual ~Response();

  int status_code() const noexcept { return status_code_; }
  const std::string& media_type() const noexcept { return media_type_; }
  const ResponseHeaders& headers() const noexcept { return headers_; }
  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The raw body; a response without one (streamed) throws std::logic_error.
  virtual const std::string& body() const;

 protected:
  int status_code_;
  std::string body_;
  std::string media_type_;
  ResponseHeaders headers_;
};

// A JSON response: the content and its status.
class JsonResponse : public Response {
 public:
  explicit JsonResponse(boost::json::value content, int status_code = 200,
                        ResponseHeaders headers = {});
  const boost::json::value& content() const noexcept { return content_; }
  // The serialised content, made at the first read.
  const std::string& body() const override;

 private:
  boost::json::value content_;
  mutable std::optional<std::string> serialised_;
};

// A redirect to `url`; its "location" header holds the target.
class RedirectResponse : public Response {
 public:
  explicit RedirectResponse(std::string url, int status_code = 302, ResponseHeaders headers = {});
  const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
};

// A streamed body: `next_chunk` is called until it answers nothing. It has no raw body.
class StreamingResponse : public Response {
 public:
  using ChunkSource = std::function<std::optional<std::string>()>;
  StreamingResponse(ChunkSource next_chunk, std::string media_type = "application/octet-stream",
                    int status_code = 200, ResponseHeaders headers = {});
  const ChunkSource& next_chunk() const noexcept { return next_chunk_; }
  const std::string& body() const override;

 private:
  ChunkSource next_chunk_;
};

}  // namespace kivo::handler
