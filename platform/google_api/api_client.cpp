#include "platform/google_api/api_client.h"

#include <charconv>
#include <exception>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/codec.h"

namespace kivo::google_api {

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=UTF-8";
constexpr std::string_view DEFAULT_MEDIA_TYPE = "application/octet-stream";
constexpr int MAX_STALLED_CHUNKS = 3;  // resumable requests in a row without progress

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = [] {
    if (auto existing = spdlog::get("google_api")) return existing;
    return spdlog::default_logger()->clone("google_api");
  }();
  return log;
}

std::string scalar_text(const boost::json::value& v, std::string_view name) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v.as_double());
    return std::string(buffer, r.ptr);
  }
  throw std::invalid_argument("Parameter \"" + std::string(name) +
                              "\" cannot be sent as a text value");
}

std::string with_query(const std::string& base, const http::Params& query) {
  if (query.empty()) return base;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + http::build_query(query);
}

std::string random_boundary() {
  return "kivo_boundary_" + kivo_core::hex_encode(kivo_core::random_bytes(16));
}

std::string read_all(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("reading the upload failed");
  return std::move(out).str();
}

// Up to `count` more bytes of `in` appended to `out`.
void read_some(std::istream& in, std::string& out, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  in.read(out.data() + start, static_cast<std::streamsize>(count));
  if (in.bad()) throw std::runtime_error("reading the upload failed");
  out.resize(start + static_cast<std::size_t>(in.gcount()));
}

bool at_end(std::istream& in) { return in.peek() == std::char_traits<char>::eof(); }

// "bytes=0-1234" -> 1235; nothing received yet -> 0.
std::uint64_t next_offset(const http::Response& response) {
  const auto range = response.header("Range");
  if (!range) return 0;
  const auto dash = range->rfind('-');
  const char* end = range->data() + range->size();
  const char* begin = dash == std::string::npos ? end : range->data() + dash + 1;
  std::uint64_t last = 0;
  const auto r = std::from_chars(begin, end, last);
  if (r.ec != std::errc() || r.ptr != end)
    throw GoogleApiError(response.status, "resumable upload answered a bad Range");
  return last + 1;
}

boost::json::object json_answer(const http::Response& response) {
  if (response.status < 200 || response.status >= 300)
    throw GoogleApiError(response.status, response.body);
  if (response.body.empty()) return {};
  boost::system::error_code ec;
  auto value = boost::json::parse(response.body, ec, {}, http::answer_parse_options());
  if (ec == boost::json::error::too_deep)
    throw GoogleApiError(response.status, "Google answered with a body that nests too deeply");
  if (ec || !value.is_object()) {
    throw GoogleApiError(response.status, "Google answered with a body that is not a JSON object");
  }
  return std::move(value.as_object());
}

// Query parameters of `args` after the names in `skip`.
http::Params encode_query_args(const Args& args, const std::vector<std::string>& skip) {
  http::Params query;
  for (const auto& [key, value] : args) {
    const std::string_view name(key.data(), key.size());
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    if (value.is_null()) continue;
    if (value.is_array()) {
      for (const auto& item : value.as_array()) {
        if (!item.is_null()) query.emplace_back(std::string(name), scalar_text(item, name));
      }
      continue;
    }
    query.emplace_back(std::string(name), scalar_text(value, name));
  }
  return query;
}

struct Prepared {
  std::string base_url;  // without query
  http::Params query;
  std::optional<std::string> body;  // serialised JSON
};

Prepared prepare(const Endpoints& endpoints, const MethodSpec& method, const Args& args,
                 bool upload) {
  if (upload && method.upload_path.empty()) {
    throw std::invalid_argument("Method " + std::string(method.id) + " takes no media upload");
  }
  const std::string_view path = upload ? method.upload_path : method.path;
  std::vector<std::string> skip = path_parameters(path);
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& name : skip) {
    if (const auto* v = args.if_contains(name); v != nullptr && !v->is_null()) {
      values.emplace(name, scalar_text(*v, name));
    }
  }
  skip.emplace_back("body");

  Prepared out;
  out.base_url = upload ? endpoints.api_root(*method.api) : endpoints.api_base(*method.api);
  out.base_url += expand_path(path, values);
  out.query = encode_query_args(args, skip);
  if (const auto* body = args.if_contains("body"); body != nullptr && !body->is_null()) {
    if (!body->is_object() && !body->is_array()) {
      throw std::invalid_argument("Parameter \"body\" must be a JSON object");
    }
    out.body = boost::json::serialize(*body);
  }
  return out;
}

// Sends with the current token; on 401 asks the source for another one and sends once more.
// A transport failure answers 502 (504 for a time-out), naming Google, with the cause kept.
template <class Build>
http::Response send_authorized(TokenSource& tokens, http::Client& http, const Build& build) {
  const auto send_once = [&](const http::Request& request) {
    try {
      return http.send(request);
    } catch (const http::HttpError& e) {
      const http::UpstreamFailure failure = http::upstream_failure("Google", e);
      std::throw_with_nested(kivo_core::KivoException(failure.message, failure.status));
    }
  };
  std::string token = tokens.access_token();
  http::Request request = build(token);
  auto response = send_once(request);
  if (response.status == 401 && tokens.refresh(token)) {
    token = tokens.access_token();
    request = build(token);
    response = send_once(request);
  }
  if (response.status >= 400)
    http::log_failed_call(request, "status " + std::to_string(response.status));
  return response;
}

http::Request base_request(std::string method, std::string url, const std::string& token,
                           Timeouts t, std::size_t max_body) {
  http::Request request;
  request.service = "Google";
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.connect_timeout = t.connect;
  request.timeout = t.total;
  request.max_body_bytes = max_body;
  return request;
}

}  // namespace

ApiClient::ApiClient(Endpoints endpoints, std::shared_ptr<TokenSource> tokens, http::Client& http,
                     ApiClientOptions options)
    : endpoints_(std::move(endpoints)), tokens_(std::move(tokens)), http_(http), options_(options) {
  if (!tokens_) throw std::invalid_argument("ApiClient needs a token source");
}

std::string ApiClient::request_url(const MethodSpec& method, const Args& args) const {
  const auto prepared = prepare(endpoints_, method, args, false);
  return with_query(prepared.base_url, prepared.query);
}

boost::json::object ApiClient::execute(const MethodSpec& method, const Args& args) {
  auto prepared = prepare(endpoints_, method, args, false);
  const std::string url = with_query(prepared.base_url, prepared.query);
  bool first = true;
  auto response = send_authorized(*tokens_, http_, [&](const std::string& token) {
    auto request = base_request(std::string(method.http_method), url, token, options_.api,
                                options_.max_response_bytes);
    if (prepared.body) {
      request.headers.emplace_back("Content-Type", JSON_TYPE);
      // A body (a mail's `raw` can be many MB) moves into the first request; the retry
      // after a refresh serialises it again.
      request.body = first ? std::move(*prepared.body) : boost::json::serialize(args.at("body"));
    }
    first = false;
    return request;
  });
  logger()->debug("Google call {} -> {}", method.id, response.status);
  return json_answer(response);
}

boost::json::object ApiClient::execute_upload(const MethodSpec& method, const Args& args,
                                              MediaUpload media) {
  if (!media.stream) throw std::invalid_argument("The media upload has no content stream");
  auto prepared = prepare(endpoints_, method, args, true);
  const char* upload_type = media.resumable ? "resumable" : prepared.body ? "multipart" : "media";
  prepared.query.insert(prepared.query.begin(), {"uploadType", upload_type});
  const std::string url = with_query(prepared.base_url, prepared.query);
  if (media.resumable) return upload_resumable(method, url, prepared.body, media);

  std::string content = read_all(*media.stream);
  const std::string media_type = media.mime_type.value_or(std::string(DEFAULT_MEDIA_TYPE));
  std::string body;
  std::string content_type;
  if (prepared.body) {
    std::string boundary = random_boundary();
    while (content.find(boundary) != std::string::npos ||
           prepared.body->find(boundary) != std::string::npos) {
      boundary = random_boundary();
    }
    body.reserve(content.size() + prepared.body->size() + 256);
    body += "--" + boundary + "\r\nContent-Type: " + std::string(JSON_TYPE) + "\r\n\r\n";
    body += *prepared.body;
    body += "\r\n--" + boundary + "\r\nContent-Type: " + media_type + "\r\n\r\n";
    body += content;
    body += "\r\n--" + boundary + "--\r\n";
    content_type = "multipart/related; boundary=" + boundary;
  } else {
    body = std::move(content);
    content_type = media_type;
  }
  auto response = send_authorized(*tokens_, http_, [&](const std::string& token) {
    auto request = base_request(std::string(method.http_method), url, token, options_.upload,
                                options_.max_response_bytes);
    request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
    return request;
  });
  logger()->debug("Google upload {} -> {}", method.id, response.status);
  return json_answer(response);
}

boost::json::object ApiClient::upload_resumable(const MethodSpec& method, const std::string& url,
                                                const std::optional<std::string>& metadata,
                                                MediaUpload& media) {
  if (media.chunk_size == 0 || media.chunk_size % UPLOAD_CHUNK_GRANULE != 0) {
    throw std::invalid_argument(
        "The chunk size of a resumable upload must be a multiple of 256 KiB");
  }
  const std::string media_type = media.mime_type.value_or(std::string(DEFAULT_MEDIA_TYPE));

  auto start = send_authorized(*tokens_, http_, [&](const std::string& token) {
    auto request = base_request(std::string(method.http_method), url, token, options_.upload,
                                options_.max_response_bytes);
    request.headers.emplace_back("Content-Type", JSON_TYPE);
    request.headers.emplace_back("X-Upload-Content-Type", media_type);
    request.body = metadata.value_or("");
    return request;
  });
  if (start.status < 200 || start.status >= 300) throw GoogleApiError(start.status, start.body);
  const auto session = start.header("Location");
  if (!session || session->empty()) {
    throw GoogleApiError(start.status, "Google opened no resumable upload session (no Location)");
  }

  std::istream& in = *media.stream;
  std::uint64_t offset = 0;  // first byte of `pending` in the whole content
  std::string pending;       // read, not yet acknowledged
  int stalled = 0;
  while (true) {
    if (pending.size() < media.chunk_size)
      read_some(in, pending, media.chunk_size - pending.size());
    const bool last = at_end(in);
    std::string range;
    if (pending.empty()) {
      range = "bytes */" + std::to_string(offset);
    } else {
      range = "bytes " + std::to_string(offset) + "-" +
              std::to_string(offset + pending.size() - 1) + "/" +
              (last ? std::to_string(offset + pending.size()) : std::string("*"));
    }
    auto response = send_authorized(*tokens_, http_, [&](const std::string& token) {
      auto request =
          base_request("PUT", *session, token, options_.upload, options_.max_response_bytes);
      request.headers.emplace_back("Content-Type", media_type);
      request.headers.emplace_back("Content-Range", range);
      request.body = pending;
      return request;
    });
    if (response.status == 308) {
      const std::uint64_t acknowledged = next_offset(response);
      if (acknowledged < offset || acknowledged > offset + pending.size()) {
        throw GoogleApiError(response.status,
                             "resumable upload acknowledged bytes it was not sent");
      }
      stalled = acknowledged == offset ? stalled + 1 : 0;
      if (stalled >= MAX_STALLED_CHUNKS) {
        throw GoogleApiError(response.status, "resumable upload makes no progress");
      }
      pending.erase(0, static_cast<std::size_t>(acknowledged - offset));
      offset = acknowledged;
      continue;
    }
    logger()->debug("Google resumable upload {} -> {} after {} bytes", method.id, response.status,
                    offset + pending.size());
    return json_answer(response);
  }
}

DownloadResult ApiClient::download(const MethodSpec& method, const Args& args,
                                   const std::function<bool(std::string_view)>& sink) {
  if (!method.media_download) {
    throw std::invalid_argument("Method " + std::string(method.id) + " answers no media");
  }
  if (!sink) throw std::invalid_argument("download needs a sink");
  auto prepared = prepare(endpoints_, method, args, false);
  prepared.query.emplace_back("alt", "media");
  return receive(method, with_query(prepared.base_url, prepared.query), false, sink);
}

DownloadResult ApiClient::stream_answer(const MethodSpec& method, const Args& args,
                                        const std::function<bool(std::string_view)>& sink) {
  if (!sink) throw std::invalid_argument("stream_answer needs a sink");
  const auto prepared = prepare(endpoints_, method, args, false);
  if (prepared.body) throw std::invalid_argument("stream_answer sends no body");
  return receive(method, with_query(prepared.base_url, prepared.query), true, sink);
}

DownloadResult ApiClient::receive(const MethodSpec& method, const std::string& url, bool json,
                                  const std::function<bool(std::string_view)>& sink) {
  // Bytes are held back until it is clear they are not an error answer (or too many for one).
  std::string probe;
  bool forwarding = false;
  const std::function<bool(std::string_view)> guarded = [&](std::string_view data) {
    if (forwarding) return sink(data);
    probe.append(data);
    if (probe.size() <= DOWNLOAD_ERROR_PROBE_BYTES) return true;
    forwarding = true;
    const std::string held = std::move(probe);
    probe.clear();
    return sink(held);
  };
  auto build = [&](const std::string& token) {
    auto request = base_request(std::string(method.http_method), url, token, options_.download,
                                options_.max_response_bytes);
    request.headers = {{"Authorization", "Bearer " + token}};
    if (json) request.headers.emplace_back("Accept", "application/json");
    return request;
  };
  std::string token = tokens_->access_token();
  auto response = http_.download(build(token), guarded);
  // A retry is safe only while the sink has seen nothing.
  if (response.status == 401 && !forwarding && tokens_->refresh(token)) {
    probe.clear();
    token = tokens_->access_token();
    response = http_.download(build(token), guarded);
  }
  logger()->debug("Google download {} -> {}", method.id, response.status);
  if (response.status < 200 || response.status >= 300) {
    http::log_failed_call(build(token), "status " + std::to_string(response.status));
    throw GoogleApiError(response.status, probe);
  }
  if (!forwarding && !probe.empty()) sink(probe);
  return DownloadResult{response.status, response.header("Content-Type")};
}

std::string ApiClient::download_bytes(const MethodSpec& method, const Args& args,
                                      std::size_t max_bytes) {
  std::string content;
  download(method, args, [&](std::string_view data) {
    if (content.size() + data.size() > max_bytes) {
      throw std::length_error("Google's answer is larger than " + std::to_string(max_bytes) +
                              " bytes");
    }
    content.append(data);
    return true;
  });
  return content;
}

}  // namespace kivo::google_api
