#pragma once
// Executes the methods of methods.h against Google (or GOOGLE_API_ROOT_URL): path and query
// from the arguments, JSON bodies, multipart and resumable media uploads, alt=media downloads
// streamed to a sink, and one retry after a token refresh when Google answers 401.
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/google_api/endpoints.h"
#include "platform/google_api/methods.h"
#include "platform/google_api/token_source.h"

namespace kivo::http {
class Client;
struct Request;
struct RetryPolicy;
}  // namespace kivo::http

namespace kivo::google_api {

// Google accepts resumable chunks in multiples of 256 KiB (the last one excepted).
inline constexpr std::size_t UPLOAD_CHUNK_GRANULE = 256 * 1024;
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 32 * UPLOAD_CHUNK_GRANULE;  // 8 MiB
// Error answers are read before a download's bytes reach the sink; a body this long is
// taken as content.
inline constexpr std::size_t DOWNLOAD_ERROR_PROBE_BYTES = 64 * 1024;

struct MediaUpload {
  std::shared_ptr<std::istream> stream;  // read from its current position to its end
  std::optional<std::string> mime_type;  // absent: sent as application/octet-stream
  bool resumable = false;
  std::size_t chunk_size = DEFAULT_CHUNK_SIZE;  // resumable only; a multiple of 256 KiB
};

struct DownloadResult {
  long status = 0;
  std::optional<std::string> content_type;
};

// Unset: the HTTP client's own (its settings).
struct Timeouts {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> total;  // whole exchange, connect included
};

struct ApiClientOptions {
  Timeouts api;  // JSON calls
  // Per request: a simple upload, or one resumable chunk.
  Timeouts upload{std::nullopt, std::chrono::seconds(120)};
  Timeouts download{std::nullopt, std::chrono::seconds(120)};
  std::size_t max_response_bytes = std::size_t(64) << 20;  // of a JSON answer
};

// A method's arguments: path parameters by name; "body" the JSON request body (an object,
// or null for none); everything else a query parameter: text as is, booleans as
// "true"/"false", numbers in decimal, lists as repeated parameters, null left out. Objects as
// query values are refused with std::invalid_argument.
using Args = boost::json::object;

// The retries of a call sent with `token` as its bearer token: once more after Google answered
// 401, with the token `tokens` gives in its place; none when it has no other.
std::shared_ptr<http::RetryPolicy> renew_refused_token(TokenSource& tokens, std::string token);

// One client per credentials; thread-safe as far as its token source is.
class ApiClient {
 public:
  ApiClient(Endpoints endpoints, std::shared_ptr<TokenSource> tokens, http::Client& http,
            ApiClientOptions options = {});

  // The decoded JSON object of the answer ({} for an empty one). Throws GoogleApiError for an
  // error status (after one refresh and retry on 401), KivoException (502) for a successful
  // answer that is no JSON object, kivo::http::HttpError for transport failures,
  // std::invalid_argument for arguments the method cannot take.
  boost::json::object execute(const MethodSpec& method, const Args& args);

  // With a media upload: multipart/related with the metadata ("body") and the content, or the
  // content alone when there is no metadata, or the resumable protocol in chunks.
  boost::json::object execute_upload(const MethodSpec& method, const Args& args, MediaUpload media);

  // alt=media: the content goes to `sink` as it arrives; `sink` returns false to stop. An
  // error answer throws GoogleApiError and the sink gets nothing of it.
  DownloadResult download(const MethodSpec& method, const Args& args,
                          const std::function<bool(std::string_view)>& sink);
  // The text of a JSON answer goes to `sink` as it arrives, for answers too large to hold
  // twice (a parsed copy beside the text); errors as with download().
  DownloadResult stream_answer(const MethodSpec& method, const Args& args,
                               const std::function<bool(std::string_view)>& sink);
  // The whole content in memory; throws std::length_error beyond `max_bytes`.
  std::string download_bytes(const MethodSpec& method, const Args& args,
                             std::size_t max_bytes = std::size_t(256) << 20);

  // The URL a method's request goes to, query included (for tests and logs without values).
  std::string request_url(const MethodSpec& method, const Args& args) const;

  const Endpoints& endpoints() const noexcept { return endpoints_; }
  TokenSource& tokens() const noexcept { return *tokens_; }

 private:
  // Without its token: the sending adds it.
  http::Request google_request(std::string method, std::string url, Timeouts t) const;
  DownloadResult receive(const MethodSpec& method, const std::string& url, bool json,
                         const std::function<bool(std::string_view)>& sink);
  // `url` carries uploadType=resumable; `metadata` is the serialised "body".
  boost::json::object upload_resumable(const MethodSpec& method, const std::string& url,
                                       const std::optional<std::string>& metadata,
                                       MediaUpload& media);

  Endpoints endpoints_;
  std::shared_ptr<TokenSource> tokens_;
  http::Client& http_;
  ApiClientOptions options_;
};

}  // namespace kivo::google_api
