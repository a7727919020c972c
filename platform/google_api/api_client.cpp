/*
 * Calls Google's REST methods: turns a method description and JSON arguments into an HTTP request,
 * sends it with a bearer token and hands back a JSON object or a stream of bytes. prepare() builds
 * the URL, query and body. JSON calls and uploads then pass through send_authorized() and
 * json_answer(); downloads pass through receive(), which holds the first bytes back until they can
 * no longer be an error answer. Both ways of sending build on renew_refused_token(), which renews
 * the token and allows a second attempt after a 401. Arguments that do not fit the method throw
 * std::invalid_argument before anything is sent.
 */
#include "platform/google_api/api_client.h"

#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"
#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/log/logger.h"

namespace kivo::google_api {

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=UTF-8";
constexpr std::string_view DEFAULT_MEDIA_TYPE = "application/octet-stream";
constexpr int MAX_STALLED_CHUNKS = 3;  // resumable requests in a row without progress

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = kivo::log::named("google_api");
  return log;
}

// Text of a JSON scalar for a path or query: true gives "true", 0.5 gives "0.5", and a string goes
// in without quotes. Null, arrays and objects throw, so prepare() drops nulls and unfolds arrays
// first. `name` serves the error message alone.
std::string scalar_text(const boost::json::value& v, std::string_view name) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    // The shortest text that reads back as the same double has at most 24 characters, so the
    // buffer cannot run out and the error code needs no test.
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v.as_double());
    return std::string(buffer, r.ptr);
  }
  throw std::invalid_argument("Parameter \"" + std::string(name) +
                              "\" cannot be sent as a text value");
}

std::string read_all(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("reading the upload failed");
  return std::move(out).str();
}

// Up to `count` more bytes of `in` appended to `out`.
void read_some(std::istream& in, std::string& out, std::size_t count) {
  // The string is grown first so that the stream writes straight into it, then cut back to what
  // was really read.
  const std::size_t start = out.size();
  out.resize(start + count);
  in.read(out.data() + start, static_cast<std::streamsize>(count));
  // Reaching the end of the stream sets eofbit and failbit but not badbit, so a short last read is
  // no error here.
  if (in.bad()) throw std::runtime_error("reading the upload failed");
  out.resize(start + static_cast<std::size_t>(in.gcount()));
}

// "bytes=0-1234" -> 1235; nothing received yet -> 0.
std::uint64_t next_offset(const http::Response& response) {
  const auto range = response.header("Range");
  if (!range) return 0;
  const auto dash = range->rfind('-');
  const char* end = range->data() + range->size();
  // Without a dash `begin` equals `end`: from_chars then finds no digits and the header is refused
  // below.
  const char* begin = dash == std::string::npos ? end : range->data() + dash + 1;
  std::uint64_t last = 0;
  const auto r = std::from_chars(begin, end, last);
  // The number must run to the end of the header, so "bytes=0-" and "bytes=0-12x" both throw
  // rather than resume at a wrong place.
  if (r.ec != std::errc() || r.ptr != end)
    throw GoogleApiError(response.status, "resumable upload answered a bad Range");
  // The header names the last byte received, counted from 0; the next one to send follows it.
  return last + 1;
}

boost::json::object json_answer(const http::Response& response) {
  // Anything outside 2xx is an error here, a 3xx included; the resumable upload therefore handles
  // its 308 before calling this.
  if (response.status < 200 || response.status >= 300)
    throw GoogleApiError(response.status, response.body);
  // A success without a body becomes an empty object; the parser would refuse empty text.
  if (response.body.empty()) return {};
  // A success status with a body we cannot use is Google's failure, not an error answer.
  boost::system::error_code ec;
  auto value = boost::json::parse(response.body, ec, {}, http::answer_parse_options());
  if (ec) {
    const auto failure = http::upstream_invalid_json("Google", ec);
    throw kivo_core::KivoException(failure.message, failure.status);
  }
  if (!value.is_object())
    throw kivo_core::KivoException("Google sent an answer that is not a JSON object", 502);
  return std::move(value.as_object());
}

// A call worked out from its arguments but not yet sent. The query stays a list until url() is
// called, so that uploads and downloads can still add parameters of their own.
struct Prepared {
  std::string base_url;  // without query
  http::Params query;
  std::optional<std::string> body;  // serialised JSON

  std::string url() const {
    return query.empty() ? base_url : base_url + "?" + http::build_query(query);
  }
};

// Sorts the arguments into three places: those named in the path template fill it, "body" becomes
// the JSON body, and the rest form the query. Throws std::invalid_argument for a value that fits
// none of them.
Prepared prepare(const Endpoints& endpoints, const MethodSpec& method, const Args& args,
                 bool upload) {
  if (upload && method.upload_path.empty()) {
    throw std::invalid_argument("Method " + std::string(method.id) + " takes no media upload");
  }
  const std::string_view path = upload ? method.upload_path : method.path;
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& name : path_parameters(path)) {
    // A null counts as not given, here as in the query and the body.
    if (const auto* v = args.if_contains(name); v != nullptr && !v->is_null()) {
      values.emplace(name, scalar_text(*v, name));
    }
  }

  Prepared out;
  // An upload path is joined to the API's root, an ordinary path to its base, so path and prefix
  // must be chosen by the same flag.
  out.base_url = upload ? endpoints.api_root(*method.api) : endpoints.api_base(*method.api);
  out.base_url += expand_path(path, values);
  // The path took every one of its parameters; the other arguments but the body are the query.
  for (const auto& [key, value] : args) {
    const std::string_view name(key.data(), key.size());
    if (name == "body" || values.contains(name) || value.is_null()) continue;
    // An array repeats its parameter: {"id": ["a", "b"]} gives id=a and id=b. An empty array adds
    // nothing.
    if (value.is_array()) {
      for (const auto& item : value.as_array())
        if (!item.is_null()) out.query.emplace_back(std::string(name), scalar_text(item, name));
    } else {
      out.query.emplace_back(std::string(name), scalar_text(value, name));
    }
  }
  if (const auto* body = args.if_contains("body"); body != nullptr && !body->is_null()) {
    if (!body->is_object() && !body->is_array()) {
      throw std::invalid_argument("Parameter \"body\" must be a JSON object");
    }
    out.body = boost::json::serialize(*body);
  }
  return out;
}

// `token` as the request's bearer token, in place of any it held.
void authorize(http::Request& request, const std::string& token) {
  // The old header has to go first: on a retry the request still carries the refused token, and
  // appending alone would send both.
  std::erase_if(request.headers, [](const auto& h) { return h.first == "Authorization"; });
  request.headers.emplace_back("Authorization", "Bearer " + token);
}

// Sends a JSON call with the current token; on 401 asks the source for another one and sends
// once more. A transport failure answers 502 (504 for a time-out), naming Google, with the
// cause kept.
http::Response send_authorized(TokenSource& tokens, http::Client& http, http::Request& request) {
  request.headers.emplace_back("Accept", "application/json");
  const std::string token = tokens.access_token();
  authorize(request, token);
  // The token endpoint's failures reach the caller as they are, not as failures of this call.
  std::exception_ptr refresh_failure;
  auto retry = renew_refused_token(tokens, token);
  // The policy's own renew is moved into the wrapper before being replaced; calling it through
  // `retry` would make the wrapper call itself. The wrapper refers to locals of this call, so the
  // request must not be sent again with this policy after the return.
  retry->renew = [&, renew = std::move(retry->renew)](http::Request& next,
                                                      const http::Response& answer) {
    try {
      return renew(next, answer);
    } catch (...) {
      // Returning false ends the retry; the kept exception is rethrown once send() is back,
      // outside the handler that turns HttpError into a Google failure.
      refresh_failure = std::current_exception();
      return false;
    }
  };
  request.retry = std::move(retry);
  http::Response response;
  try {
    response = http.send(request);
  } catch (const http::HttpError& e) {
    const http::UpstreamFailure failure = http::upstream_failure(e, "Google");
    std::throw_with_nested(kivo_core::KivoException(failure.message, failure.status));
  }
  if (refresh_failure) std::rethrow_exception(refresh_failure);
  // Starts at 400 because a 308 is the normal answer to a chunk of a resumable upload and is no
  // failure to log.
  if (response.status >= 400)
    http::log_failed_call(request, "status " + std::to_string(response.status));
  return response;
}

}  // namespace

// Policy for one more attempt after a 401, with a token that replaces `token`. It keeps a
// reference to `tokens`, which must outlive every request that carries the policy.
std::shared_ptr<http::RetryPolicy> renew_refused_token(TokenSource& tokens, std::string token) {
  auto policy = std::make_shared<http::RetryPolicy>();
  // Counts the first sending too, so a second 401 is returned to the caller.
  policy->attempts = 2;
  policy->statuses = [](long status) { return status == 401; };
  policy->retries_unsafe_methods = true;  // a refused call did nothing
  policy->renew = [&tokens, token = std::move(token)](http::Request& next, const http::Response&) {
    // The source is told which token was refused; when it has no other to offer, the 401 stands as
    // the answer.
    if (!tokens.refresh(token)) return false;
    authorize(next, tokens.access_token());
    return true;
  };
  return policy;
}

ApiClient::ApiClient(Endpoints endpoints, std::shared_ptr<TokenSource> tokens, http::Client& http,
                     ApiClientOptions options)
    : endpoints_(std::move(endpoints)), tokens_(std::move(tokens)), http_(http), options_(options) {
  // Tests the member, since the parameter has already been moved from.
  if (!tokens_) throw std::invalid_argument("ApiClient needs a token source");
}

// Common start of the requests to Google: service name, time-outs and the limit on the answer's
// size. The token is left to the code that sends, which may have to replace it.
http::Request ApiClient::google_request(std::string method, std::string url, Timeouts t) const {
  http::Request request;
  request.service = "Google";
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = t.connect;
  request.timeout = t.total;
  request.max_body_bytes = options_.max_response_bytes;
  return request;
}

// Gives the URL execute() would call, without sending anything or asking for a token. A "body"
// argument is checked like the others but does not show in the URL.
std::string ApiClient::request_url(const MethodSpec& method, const Args& args) const {
  return prepare(endpoints_, method, args, false).url();
}

boost::json::object ApiClient::execute(const MethodSpec& method, const Args& args) {
  auto prepared = prepare(endpoints_, method, args, false);
  auto request = google_request(std::string(method.http_method), prepared.url(), options_.api);
  if (prepared.body) {
    request.headers.emplace_back("Content-Type", JSON_TYPE);
    request.body = std::move(*prepared.body);
  }
  const auto response = send_authorized(*tokens_, http_, request);
  logger()->debug("Google call {} -> {}", method.id, response.status);
  return json_answer(response);
}

// Picks one of three protocols: resumable when the caller asks for it, multipart when there is
// metadata to send with the content, and plain media otherwise. The last two read the whole
// content into memory.
boost::json::object ApiClient::execute_upload(const MethodSpec& method, const Args& args,
                                              MediaUpload media) {
  if (!media.stream) throw std::invalid_argument("The media upload has no content stream");
  auto prepared = prepare(endpoints_, method, args, true);
  const char* upload_type = media.resumable ? "resumable" : prepared.body ? "multipart" : "media";
  prepared.query.insert(prepared.query.begin(), {"uploadType", upload_type});
  // Must come before read_all(): the resumable way reads the stream itself, chunk by chunk.
  if (media.resumable) return upload_resumable(method, prepared.url(), prepared.body, media);

  auto request = google_request(std::string(method.http_method), prepared.url(), options_.upload);
  std::string content = read_all(*media.stream);
  const std::string media_type = media.mime_type.value_or(std::string(DEFAULT_MEDIA_TYPE));
  if (prepared.body) {
    // 128 random bits: the boundary occurs in neither part.
    const std::string boundary =
        "kivo_boundary_" + kivo::codec::hex_encode(kivo::codec::random_bytes(16));
    std::string& body = request.body;
    // The 256 bytes cover the boundaries and part headers, 247 bytes with the default media type;
    // a longer type merely makes the string grow.
    body.reserve(content.size() + prepared.body->size() + 256);
    body += "--" + boundary + "\r\nContent-Type: " + std::string(JSON_TYPE) + "\r\n\r\n";
    body += *prepared.body;
    body += "\r\n--" + boundary + "\r\nContent-Type: " + media_type + "\r\n\r\n";
    body += content;
    body += "\r\n--" + boundary + "--\r\n";
    request.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
  } else {
    request.body = std::move(content);
    request.headers.emplace_back("Content-Type", media_type);
  }
  const auto response = send_authorized(*tokens_, http_, request);
  logger()->debug("Google upload {} -> {}", method.id, response.status);
  return json_answer(response);
}

// Opens a session with the metadata, then sends the content to the session's URL in chunks until
// an answer other than 308 arrives. `pending` always starts at byte `offset` of the content, and
// both move together by what Google acknowledges.
boost::json::object ApiClient::upload_resumable(const MethodSpec& method, const std::string& url,
                                                const std::optional<std::string>& metadata,
                                                MediaUpload& media) {
  // Zero needs its own test, as it would pass for a multiple of the granule.
  if (media.chunk_size == 0 || media.chunk_size % UPLOAD_CHUNK_GRANULE != 0) {
    throw std::invalid_argument(
        "The chunk size of a resumable upload must be a multiple of 256 KiB");
  }
  const std::string media_type = media.mime_type.value_or(std::string(DEFAULT_MEDIA_TYPE));

  auto opening = google_request(std::string(method.http_method), url, options_.upload);
  opening.headers = {{"Content-Type", std::string(JSON_TYPE)},
                     {"X-Upload-Content-Type", media_type}};
  opening.body = metadata.value_or("");
  const auto start = send_authorized(*tokens_, http_, opening);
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
    // After a partial acknowledgement the unacknowledged tail is still in `pending`, so just the
    // missing part is read and the chunk is full again unless the content ends.
    if (pending.size() < media.chunk_size)
      read_some(in, pending, media.chunk_size - pending.size());
    // Looks one byte ahead without taking it: the total can be named once the end is known, even
    // when the content ends exactly on a chunk.
    const bool last = in.peek() == std::char_traits<char>::eof();
    std::string range;
    if (pending.empty()) {
      range = "bytes */" + std::to_string(offset);
    } else {
      range = "bytes " + std::to_string(offset) + "-" +
              std::to_string(offset + pending.size() - 1) + "/" +
              (last ? std::to_string(offset + pending.size()) : std::string("*"));
    }
    auto request = google_request("PUT", *session, options_.upload);
    request.headers = {{"Content-Type", media_type}, {"Content-Range", range}};
    // A copy, because a 308 may acknowledge part of the chunk and the rest must be sent again.
    request.body = pending;
    const auto response = send_authorized(*tokens_, http_, request);
    if (response.status == 308) {
      const std::uint64_t acknowledged = next_offset(response);
      // Keeps the subtraction below from wrapping around and the erased length within `pending`.
      if (acknowledged < offset || acknowledged > offset + pending.size()) {
        throw GoogleApiError(response.status,
                             "resumable upload acknowledged bytes it was not sent");
      }
      // Any progress sets the count back to 0. Requests that carry no bytes count as stalled too,
      // so a session that keeps answering 308 after the last byte still ends.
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
    // Any status but 308 ends the upload: 2xx gives the resulting object, the rest throw.
    return json_answer(response);
  }
}

// Passes the media content to `sink` in pieces; "alt=media" asks for the content in place of the
// JSON description.
DownloadResult ApiClient::download(const MethodSpec& method, const Args& args,
                                   const std::function<bool(std::string_view)>& sink) {
  if (!method.media_download) {
    throw std::invalid_argument("Method " + std::string(method.id) + " answers no media");
  }
  if (!sink) throw std::invalid_argument("download needs a sink");
  auto prepared = prepare(endpoints_, method, args, false);
  prepared.query.emplace_back("alt", "media");
  return receive(method, prepared.url(), false, sink);
}

// Like download(), but for methods that answer JSON, handed on as raw text without parsing. A body
// is refused because receive() has no way to send one.
DownloadResult ApiClient::stream_answer(const MethodSpec& method, const Args& args,
                                        const std::function<bool(std::string_view)>& sink) {
  if (!sink) throw std::invalid_argument("stream_answer needs a sink");
  const auto prepared = prepare(endpoints_, method, args, false);
  if (prepared.body) throw std::invalid_argument("stream_answer sends no body");
  return receive(method, prepared.url(), true, sink);
}

// Streams an answer to `sink` while keeping error texts out of it. Up to
// DOWNLOAD_ERROR_PROBE_BYTES are collected in `probe`; with one byte more, all that was held goes
// out in one piece and later data passes straight through.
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
  auto request = google_request(std::string(method.http_method), url, options_.download);
  if (json) request.headers.emplace_back("Accept", "application/json");
  const std::string token = tokens_->access_token();
  authorize(request, token);
  // A retry is safe only while the sink has seen nothing.
  auto retry = renew_refused_token(*tokens_, token);
  retry->renew = [&, renew = std::move(retry->renew)](http::Request& next,
                                                      const http::Response& answer) {
    // Once `forwarding` is set, a second attempt would give the sink the beginning twice, so the
    // retry is refused before a new token is asked for.
    if (forwarding || !renew(next, answer)) return false;
    // Drops the text of the refused answer, which would otherwise stand in front of the real
    // content.
    probe.clear();
    return true;
  };
  request.retry = std::move(retry);
  const auto response = http_.download(request, guarded);
  logger()->debug("Google download {} -> {}", method.id, response.status);
  if (response.status < 200 || response.status >= 300) {
    http::log_failed_call(request, "status " + std::to_string(response.status));
    // `probe` holds the whole error text if it stayed within the limit; after forwarding began it
    // is empty.
    throw GoogleApiError(response.status, probe);
  }
  // A short answer never passed the limit and is delivered here, now that its status is known to
  // be a success. An empty one does not call the sink at all.
  if (!forwarding && !probe.empty()) sink(probe);
  return DownloadResult{response.status, response.header("Content-Type")};
}

// Collects a download in memory, for content expected to be small.
std::string ApiClient::download_bytes(const MethodSpec& method, const Args& args,
                                      std::size_t max_bytes) {
  std::string content;
  download(method, args, [&](std::string_view data) {
    // Tested before appending, so the string never exceeds the limit: with a limit of 10 and 6
    // bytes held, 4 more are taken and 5 more throw.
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
