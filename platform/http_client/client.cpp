/*
 * Sends HTTP requests and returns their answers, either buffered or handed to a sink. A call
 * passes from Client to Impl::perform, which puts it in a fiber, then through retried if the
 * request has a retry policy, attempt for a single bounded try, and exchanges for the request and
 * its redirects. One detail::Exchange carries the limits, head and body down to the shared pools,
 * along with a pointer to the Response to fill. Failures come back up as HttpError, get the
 * request's service name in attempt, and can be turned into a status and text for a caller's own
 * client by upstream_failure.
 */
#include "platform/http_client/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/codec/codec.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/run.h"
#include "platform/fiber/sleep.h"
#include "platform/http_client/connection.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"

namespace kivo::http {

namespace {

constexpr const char* LOGGER_NAME = "kivo.http";
constexpr const char* CANCELLED_TEXT = "Request cancelled: the caller went away";
constexpr const char* AT_CAPACITY_TEXT =
    "This server is at its limit of outside calls; try again in a few seconds";

// By reference: a copy per call would count on one shared word from every thread.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = kivo::log::named(LOGGER_NAME);
  return instance;
}

using codec::iequals;

bool is_token(std::string_view s) {
  static constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char c : s) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7f is where
    // char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && EXTRA.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// An integer setting, read now.
long long setting_value(const kivo_core::Setting& setting) {
  // The default text goes through atoll, which must not be given null, so CERT_FILE and CERT_DIR,
  // whose defaults are nullptr, cannot be read through here.
  return kivo_core::process_settings()->get_int(setting.name, std::atoll(setting.default_value));
}

std::chrono::milliseconds setting_seconds(const kivo_core::Setting& setting) {
  return std::chrono::seconds(setting_value(setting));
}

// Methods whose request may go twice with the effect of once.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Compressed answers are asked for unless the caller speaks of encodings itself, or the answer's
// length or a range of its bytes is what the caller wants (HEAD, Range), as it is sent.
bool asks_compressed(const Request& request, std::string_view method) {
  // Both write_head and exchanges ask this, and they must get the same result: the first sends the
  // Accept-Encoding header, the second sets whether the answer is inflated. A caller who sends its
  // own Accept-Encoding therefore gets the body as it was sent, still compressed.
  return method != "HEAD" && !has_header(request.headers, "Accept-Encoding") &&
         !has_header(request.headers, "Range");
}

// What may be logged of a URL: scheme, host, port and path, never user info or query.
std::string loggable(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed ? codec::ascii_lower(parsed->scheme()) + "://" +
                      std::string(parsed->encoded_host_and_port()) +
                      std::string(parsed->encoded_path())
                : "(malformed URL)";
}

// The peer of a parsed URL whose scheme `request` allows; bad_url otherwise.
detail::Peer peer_of(const Request& request, const boost::urls::url_view& url) {
  // Schemes compare without regard to case, but Schemes::allows matches lower-case names only, so
  // the scheme is lowered before it is asked.
  const std::string scheme = codec::ascii_lower(url.scheme());
  if ((scheme != "http" && scheme != "https") || !request.allowed_schemes.allows(scheme))
    throw HttpError(HttpError::Kind::bad_url, "URL scheme not allowed: " + scheme, request.service);
  detail::Peer peer;
  peer.https = scheme == "https";
  peer.host = url.encoded_host_address();
  peer.port = url.has_port() && !url.port().empty() ? url.port_number() : peer.https ? 443 : 80;
  // Boost.URL's port_number gives 0 for a number that does not fit 16 bits as well as for a
  // written 0, so ":0" and ":70000" both end here as malformed.
  if (peer.host.empty() || (url.has_port() && !url.port().empty() && url.port_number() == 0))
    throw HttpError(HttpError::Kind::bad_url, "Malformed URL", request.service);
  return peer;
}

// Refuses a malformed request with std::invalid_argument.
void check(const Request& request) {
  if ((request.connect_timeout && request.connect_timeout->count() <= 0) ||
      (request.timeout && request.timeout->count() <= 0)) {
    throw std::invalid_argument("HTTP time-outs must be positive");
  }
  if (!is_token(request.method)) throw std::invalid_argument("Invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) throw std::invalid_argument("Invalid HTTP header name");
    // The length 3 is given because the literal holds a NUL, at which a plain string_view would
    // stop. A CR or LF in a value would end its line early and let the rest be read as another
    // header.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("Invalid HTTP header value");
    }
  }
  if (request.max_redirects < 0) throw std::invalid_argument("max_redirects must not be negative");
}

// A part's name or file name in its Content-Disposition, escaped as HTML forms do.
void append_quoted(std::string& out, std::string_view text) {
  // Only the quote, CR and LF are replaced, so a"b becomes "a%22b" with its outer quotes. A
  // percent sign goes through as it is, which means that a name already holding %22 looks the same
  // on the wire as one holding a quote.
  out += '"';
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
}

// A multipart/form-data body and its boundary.
std::string multipart_body(const Multipart& multipart, std::string& boundary) {
  // The boundary is 24 dashes followed by the hex of 8 random bytes, 16 digits, so 40 characters.
  // The parts are not searched for it; the random tail is what makes a match inside their data
  // improbable.
  boundary.assign(24, '-');
  boundary += codec::hex_encode(codec::random_bytes(8));
  std::string body;
  for (const auto& p : multipart.parts) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=");
    append_quoted(body, p.name);
    if (p.filename) {
      body.append("; filename=");
      append_quoted(body, *p.filename);
    }
    body.append("\r\n");
    // A part's own type comes first; a file without one is sent as application/octet-stream, and a
    // plain field without one gets no Content-Type line.
    const std::string_view type = !p.content_type.empty() ? p.content_type
                                  : p.filename ? std::string_view("application/octet-stream")
                                               : std::string_view();
    if (!type.empty()) body.append("Content-Type: ").append(type).append("\r\n");
    body.append("\r\n").append(p.data).append("\r\n");
  }
  // The last delimiter carries two more dashes after the boundary, which is how the reader knows
  // that no part follows.
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

// What a request sends after its head.
struct Payload {
  enum class Kind { none, fields, multipart } kind = Kind::none;
  // Views either the request's body or this object's own multipart string. A copy of a Payload
  // would still view the original's string, and the request must outlive the payload.
  std::string_view body;
  std::string multipart;  // the body of a multipart request
  std::string boundary;
};

Payload payload_of(const Request& request) {
  Payload p;
  const std::string& m = request.method;
  // A HEAD request sends no body even when the caller set one. Otherwise multipart wins over body,
  // and POST, PUT and PATCH count as having a body even when it is empty, so that write_head
  // states "Content-Length: 0" for them.
  if (m == "HEAD") return p;
  if (request.multipart) {
    p.kind = Payload::Kind::multipart;
    p.multipart = multipart_body(*request.multipart, p.boundary);
    p.body = p.multipart;
  } else if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    p.kind = Payload::Kind::fields;
    p.body = request.body;
  }
  return p;
}

// The request line and headers, as peers have long seen them from this client: Host (with the port
// unless the scheme's own), Basic credentials of the URL's user info, Accept, Accept-Encoding when
// it asks for compressed answers, the caller's headers in order ("Name:" for an empty value), then
// the body's length and type unless the caller set them. A hop to another peer than the first does
// not carry the caller's Authorization and Cookie.
void write_head(std::string& out, const Request& request, std::string_view method,
                const boost::urls::url_view& url, const detail::Peer& peer, const Payload& payload,
                bool credentials) {
  // Appends to what out already holds, so the caller empties it between hops. The path and query
  // go out in their encoded form, and an empty path becomes "/", since the request line needs a
  // target.
  out.append(method).append(" ");
  const auto path = url.encoded_path();
  out.append(path.empty() ? std::string_view("/") : std::string_view(path));
  if (url.has_query()) out.append("?").append(url.encoded_query());
  out.append(" HTTP/1.1\r\n");
  const Headers& headers = request.headers;
  if (!has_header(headers, "Host")) {
    out.append("Host: ").append(url.encoded_host());
    if (peer.port != (peer.https ? 443 : 80)) out.append(":").append(std::to_string(peer.port));
    out.append("\r\n");
  }
  // The caller's Authorization header wins over the URL's user info, but only where it is really
  // sent: on a hop without credentials it is left out below, so user info in that hop's URL is
  // used instead.
  if (url.has_userinfo() && !(credentials && has_header(headers, "Authorization")))
    out.append("Authorization: ")
        .append(codec::basic_authorization(url.user(), url.password()))
        .append("\r\n");
  if (!has_header(headers, "Accept")) out.append("Accept: */*\r\n");
  if (asks_compressed(request, method)) out.append("Accept-Encoding: gzip, deflate\r\n");
  for (const auto& [name, value] : headers) {
    if (!credentials && (iequals(name, "Authorization") || iequals(name, "Cookie"))) continue;
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (payload.kind != Payload::Kind::none) {
    if (!has_header(headers, "Content-Length"))
      out.append("Content-Length: ").append(std::to_string(payload.body.size())).append("\r\n");
    if (payload.kind == Payload::Kind::multipart)
      out.append("Content-Type: multipart/form-data; boundary=")
          .append(payload.boundary)
          .append("\r\n");
    else if (!has_header(headers, "Content-Type"))
      out.append("Content-Type: application/x-www-form-urlencoded\r\n");
  }
  out.append("\r\n");
}

bool says_close(const Headers& headers) {
  // Matches only when the whole trimmed value is "close"; a list such as "close, x" does not
  // count.
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return iequals(h.first, "Connection") && iequals(codec::trim(h.second, " \t"), "close");
  });
}

}  // namespace

Schemes::Schemes(std::initializer_list<std::string_view> names) {
  // Sets bit 1 for http and bit 2 for https, so {"http", "https"} gives 3. Other names are
  // ignored, and an empty list allows nothing.
  for (std::string_view name : names) {
    if (iequals(name, "http")) bits_ |= 1U;
    if (iequals(name, "https")) bits_ |= 2U;
  }
}

bool Schemes::allows(std::string_view scheme) const {
  return (scheme == "http" && (bits_ & 1U) != 0) || (scheme == "https" && (bits_ & 2U) != 0);
}

Multipart& Multipart::add_field(std::string name, std::string value) {
  // The missing file name is what makes multipart_body treat this as a plain field, with neither a
  // filename nor a type line.
  parts.push_back(Part{std::move(name), std::move(value), std::nullopt, ""});
  return *this;
}

Multipart& Multipart::add_file(std::string name, std::string filename, std::string data,
                               std::string content_type) {
  // Part takes its data before its file name, the reverse of this method's parameters.
  parts.push_back(
      Part{std::move(name), std::move(data), std::move(filename), std::move(content_type)});
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  // The first match wins, so of a header sent several times only the first value is returned.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

boost::json::parse_options answer_parse_options() {
  // Limits nesting to MAX_ANSWER_DEPTH, past which the parser stops with too_deep, the error
  // upstream_invalid_json reports in words of its own.
  boost::json::parse_options options;
  options.max_depth = MAX_ANSWER_DEPTH;
  return options;
}

boost::json::value Response::json(const boost::json::storage_ptr& sp) const {
  // Throws on text that is not valid JSON, whatever the answer's status was.
  return boost::json::parse(body, sp, answer_parse_options());
}

UpstreamFailure upstream_failure(const HttpError& error, std::string_view fallback) {
  // The fallback names the service when the error carries none. The texts leave out the error's
  // own message, so details such as a refused address or a bad URL do not reach whoever is shown
  // them.
  const std::string name(error.service().empty() ? fallback : error.service());
  switch (error.kind()) {
    case HttpError::Kind::timeout:
      return {504, name + " did not answer in time"};
    case HttpError::Kind::connect:
    case HttpError::Kind::tls:
    case HttpError::Kind::refused_address:
    case HttpError::Kind::bad_url:
      return {502, name + " could not be reached"};
    case HttpError::Kind::too_large:
      return {502, name + " sent an answer that is too large"};
    case HttpError::Kind::cancelled:
      return {502, CANCELLED_TEXT};
    case HttpError::Kind::at_capacity:
      return {503, AT_CAPACITY_TEXT};
    case HttpError::Kind::other:
      break;
  }
  return {502, name + " sent an answer that cannot be read"};
}

UpstreamFailure upstream_invalid_json(std::string_view service,
                                      boost::system::error_code parse_error) {
  if (parse_error == boost::json::error::too_deep)
    return {502, std::string(service) + " sent an answer that nests too deeply"};
  return {502, std::string(service) + " sent an answer that is not valid JSON"};
}

void log_failed_call(const Request& request, std::string_view kind) {
  std::string where = "(malformed URL)";
  // Logs host and port only, leaving out user info, path and query, which may hold secrets. The
  // port is filled in from the scheme when the URL has none.
  if (auto parsed = boost::urls::parse_uri(request.url)) {
    std::string port(parsed->port());
    if (port.empty()) port = codec::ascii_lower(parsed->scheme()) == "https" ? "443" : "80";
    where = std::string(parsed->encoded_host()) + ":" + port;
  }
  logger()->warn("{} call failed: {} {} ({})",
                 request.service.empty() ? "An outside service" : request.service, request.method,
                 where, kind);
}

const kivo_core::Setting CONNECT_TIMEOUT{
    "KIVO_HTTP_CONNECT_TIMEOUT", "10",
    "seconds an outbound call takes to connect, unless its service fixes its own",
    kivo_core::setting_form::integer(1, 3600)};
const kivo_core::Setting TIMEOUT{
    "KIVO_HTTP_TIMEOUT", "60",
    "seconds of an outbound call's whole exchange, unless its service fixes its own",
    kivo_core::setting_form::integer(1, 86400)};

// The default is 256 MiB, and the accepted range runs from 1 MiB (1 << 20) to 1 TiB (1 << 40). It
// applies to buffered answers only, as attempt leaves it unset for a call with a sink.
const kivo_core::Setting MAX_ANSWER_BYTES_IN_FLIGHT{
    "KIVO_HTTP_MAX_ANSWER_BYTES_IN_FLIGHT", "268435456",
    "bytes of outside answers being read at once over all outbound calls (inflated size); a "
    "call whose answer finds no room fails as this server being at its limit",
    kivo_core::setting_form::integer(1LL << 20, 1LL << 40)};

// OpenSSL's own names: read here like every setting (a line of .env too), and handed to it.
const kivo_core::Setting CERT_FILE{
    "SSL_CERT_FILE", nullptr,
    "file of trusted certificate authorities for https calls, instead of the system bundle"};
const kivo_core::Setting CERT_DIR{
    "SSL_CERT_DIR", nullptr,
    "folder of hashed trusted certificates for https calls, instead of the system folder"};

kivo_core::SettingList settings() {
  static constexpr const kivo_core::Setting* LIST[] = {
      &CONNECT_TIMEOUT, &TIMEOUT, &MAX_ANSWER_BYTES_IN_FLIGHT, &CERT_FILE, &CERT_DIR};
  return LIST;
}

std::string_view to_string(HttpError::Kind kind) {
  // Indexed by the enum's value, so the names must stand in the order of HttpError::Kind. The
  // assertion checks their number only: it catches a kind added without a name, but not two that
  // were swapped.
  static constexpr std::string_view NAMES[] = {"timeout",         "connect",     "tls",
                                               "refused_address", "bad_url",     "too_large",
                                               "cancelled",       "at_capacity", "other"};
  static_assert(std::size(NAMES) == static_cast<std::size_t>(HttpError::Kind::other) + 1);
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(NAMES) ? NAMES[i] : NAMES[std::size(NAMES) - 1];
}

bool RetryPolicy::retries(const Request& request, const HttpError& failure, int made) const {
  // made counts the attempts already done, the first included: with attempts at 3, a retry follows
  // the first and second but not the third. A cancelled call is not retried even if the policy
  // lists that kind, as nobody waits for its answer.
  return made < attempts && (retries_unsafe_methods || idempotent(request.method)) &&
         failure.kind() != HttpError::Kind::cancelled &&
         std::find(failures.begin(), failures.end(), failure.kind()) != failures.end();
}

bool RetryPolicy::retries(const Request& request, const Response& answer, int made) const {
  // An empty statuses function means that no answer is retried, whatever its status.
  return made < attempts && (retries_unsafe_methods || idempotent(request.method)) && statuses &&
         statuses(answer.status);
}

std::chrono::milliseconds RetryPolicy::backoff(int made, const Response* answer,
                                               double draw) const {
  // A Retry-After in seconds replaces the computed wait, up to the cap: 120 with a cap of 30 s
  // waits 30 s. The HTTP date form does not start with a digit, so it falls through to the backoff
  // below. Seconds are held to 2^31 first, because turning a huge count into milliseconds would
  // overflow.
  if (answer != nullptr && retry_after_cap) {
    if (const auto after = answer->header("Retry-After")) {
      long long seconds = 0;
      const auto read = std::from_chars(after->data(), after->data() + after->size(), seconds);
      if (read.ec == std::errc() && seconds >= 0)
        return std::min<std::chrono::milliseconds>(
            std::chrono::seconds(std::min<long long>(seconds, 1LL << 31)), *retry_after_cap);
    }
  }
  // Doubles with each attempt: a first backoff of 200 ms gives 200, 400, then 800. The exponent
  // stops at 31, which keeps the wait finite for a large count.
  const double nominal =
      static_cast<double>(first_backoff.count()) * std::ldexp(1.0, std::clamp(made, 1, 32) - 1);
  // Maps the draw from 0..1 to a share between -jitter and +jitter. With jitter 0.5 and a nominal
  // 800 ms, a draw of 0 gives 400 ms, 0.5 gives 800 and 1 gives 1200.
  const double share = std::clamp(jitter, 0.0, 1.0) * (2.0 * std::clamp(draw, 0.0, 1.0) - 1.0);
  return std::chrono::milliseconds(std::llround(nominal * (1.0 + share)));
}

std::chrono::milliseconds RetryPolicy::backoff(int made, const Response* answer) const {
  // One generator per thread, each seeded on its own, so threads draw without a lock.
  thread_local std::minstd_rand draws{std::random_device{}()};
  return backoff(made, answer, std::uniform_real_distribution<double>(0.0, 1.0)(draws));
}

struct Client::Impl {
  detail::Pools pools;

  Response perform(const Request& request, const std::function<bool(std::string_view)>* sink);
  Response retried(const Request& request, const std::function<bool(std::string_view)>* sink);
  Response attempt(const Request& request, const std::function<bool(std::string_view)>* sink);
  Response exchanges(const Request& request, detail::Exchange& x);
};

Response Client::Impl::perform(const Request& request,
                               const std::function<bool(std::string_view)>* sink) {
  // The inner call finds itself in a fiber and goes on below. run hands back the call's result, so
  // the references captured here stay valid while it works.
  if (!kivo::fiber::in_fiber()) {
    // Outside fibers the call runs in a fiber of its own, on a loop of its own.
    return kivo::fiber::run([&] { return perform(request, sink); });
  }
  return request.retry ? retried(request, sink) : attempt(request, sink);
}

// The attempts of a call with a retry policy; the last one's answer or failure is the call's.
Response Client::Impl::retried(const Request& request,
                               const std::function<bool(std::string_view)>* sink) {
  const RetryPolicy& policy = *request.retry;
  // Holds the request as last changed by renew; empty while the caller's own is still in use. It
  // lives outside the loop because current refers to it.
  std::optional<Request> renewed;
  for (int made = 1;; ++made) {
    const Request& current = renewed ? *renewed : request;
    std::optional<Response> response;
    std::chrono::milliseconds wait{0};
    try {
      response = attempt(current, sink);
    } catch (const HttpError& e) {
      if (!policy.retries(current, e, made)) throw;
      // A failure has no answer, so there is no Retry-After to heed, and renew is not asked: the
      // same request goes again.
      wait = policy.backoff(made, nullptr);
    }
    if (response) {
      if (!policy.retries(current, *response, made)) return std::move(*response);
      if (policy.renew) {
        // renew works on a copy of the current request, so changes from earlier rounds add up. If
        // it returns false, the answer in hand becomes the call's result, and the copy is dropped.
        Request next = current;
        if (!policy.renew(next, *response)) return std::move(*response);
        renewed = std::move(next);
      }
      wait = policy.backoff(made, &*response);
    }
    // Without a wait, a caller who left is seen by the next attempt.
    if (wait.count() > 0 &&
        !kivo::fiber::sleep_unless_cancelled(wait, kivo::request::current_cancel_flag()))
      throw HttpError(HttpError::Kind::cancelled, CANCELLED_TEXT, request.service);
  }
}

Response Client::Impl::attempt(const Request& request,
                               const std::function<bool(std::string_view)>* sink) {
  try {
    check(request);
  } catch (const std::invalid_argument&) {
    // Logged here because this exception is not an HttpError and would pass the handler further
    // down unlogged.
    log_failed_call(request, "invalid request");
    throw;
  }
  // The request's deadline, when it has one, bounds both time-outs.
  std::chrono::milliseconds timeout = request.timeout ? *request.timeout : setting_seconds(TIMEOUT);
  detail::Exchange x;
  x.connect_timeout =
      request.connect_timeout ? *request.connect_timeout : setting_seconds(CONNECT_TIMEOUT);
  if (const auto* context = kivo::request::current(); context && context->deadline) {
    // At least 1 ms, so a deadline already past gives a time-out that is short but still positive.
    // With a 60 s time-out, 10 s to connect and 2 s left, both become 2 s.
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *context->deadline - std::chrono::steady_clock::now()));
    timeout = std::min(timeout, left);
    x.connect_timeout = std::min(x.connect_timeout, left);
  }
  x.started = detail::Clock::now();
  // Set once per attempt: the redirects of one attempt share this deadline, while a retry starts a
  // new one.
  x.deadline = x.started + timeout;
  x.idle_timeout = request.idle_timeout;
  x.policy = request.address_policy;
  x.cancel = kivo::request::current_cancel_flag();
  x.sink = sink;
  x.max_body_bytes = request.max_body_bytes;
  if (sink == nullptr)
    x.max_answer_bytes_in_flight =
        static_cast<std::size_t>(setting_value(MAX_ANSWER_BYTES_IN_FLIGHT));
  x.follow_redirects = request.follow_redirects;
  x.closes = says_close(request.headers);
  try {
    Response response = exchanges(request, x);
    if (logger()->should_log(spdlog::level::debug))
      logger()->debug(
          "HTTP {} {} -> {} in {} ms", request.method, loggable(request.url), response.status,
          std::chrono::duration_cast<std::chrono::milliseconds>(detail::Clock::now() - x.started)
              .count());
    return response;
  } catch (const HttpError& e) {
    if (logger()->should_log(spdlog::level::debug))
      logger()->debug(
          "HTTP {} {} failed ({}) in {} ms", request.method, loggable(request.url),
          to_string(e.kind()),
          std::chrono::duration_cast<std::chrono::milliseconds>(detail::Clock::now() - x.started)
              .count());
    // The caller going away is no failure of the service; a call that found no place never
    // reached it (the places log that once for all the calls they turn away).
    if (e.kind() != HttpError::Kind::cancelled && e.kind() != HttpError::Kind::at_capacity)
      log_failed_call(request, to_string(e.kind()));
    // A plain HttpError of this kind is thrown again as AtCapacityError, so that handlers for that
    // type catch it too.
    if (e.kind() == HttpError::Kind::at_capacity && !dynamic_cast<const AtCapacityError*>(&e))
      throw AtCapacityError(e.what(), request.service);
    // Errors raised further down may lack the service's name, as the redirect errors in exchanges
    // do; they are thrown again with the request's.
    if (e.service() != request.service) throw HttpError(e.kind(), e.what(), request.service);
    throw;
  }
}

// The call's exchanges: the request, then each redirect followed.
Response Client::Impl::exchanges(const Request& request, detail::Exchange& x) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) throw HttpError(HttpError::Kind::bad_url, "Malformed URL", request.service);
  // A view without text of its own: it points into request.url at first, and into next after a
  // redirect.
  boost::urls::url_view url = *parsed;
  const detail::Peer first = peer_of(request, url);
  x.peer = first;

  Response response;
  response.headers.reserve(8);
  x.response = &response;
  std::string_view method = request.method;
  Payload payload = payload_of(request);
  std::string head;
  head.reserve(512);
  boost::urls::url next;  // the URL redirected to
  for (int redirects = 0;; ++redirects) {
    head.clear();
    // Credentials depend on the first peer, not on the previous hop: a redirect elsewhere drops
    // the caller's Authorization and Cookie, and one back to the first peer sends them again.
    write_head(head, request, method, url, x.peer, payload, x.peer == first);
    x.head = head;
    x.body = payload.body;
    x.head_request = method == "HEAD";
    x.inflate = asks_compressed(request, method);
    x.replayable = idempotent(method);
    pools.exchange(x);
    if (!request.follow_redirects || !detail::is_redirect(response.status)) break;
    const auto location = response.header("Location");
    if (!location) break;
    // Checked before following: with max_redirects at 2, two redirects are followed and the third
    // fails. At 0 the first one already fails, whereas follow_redirects turned off returns the
    // redirect answer itself.
    if (redirects == request.max_redirects)
      throw HttpError(HttpError::Kind::other,
                      "Maximum (" + std::to_string(request.max_redirects) + ") redirects followed");
    const auto ref = boost::urls::parse_uri_reference(*location);
    boost::urls::url target;
    // Resolves a relative Location against the current URL. The result goes to a separate object
    // because url may still view next, which must stay unchanged until resolve is done.
    if (!ref || !boost::urls::resolve(url, *ref, target))
      throw HttpError(HttpError::Kind::bad_url, "Malformed redirect URL");
    // target ends with this round of the loop, so its text moves to next, which outlives it,
    // before url is pointed there.
    next = std::move(target);
    url = next;
    // Runs the scheme check again for each hop, so a redirect cannot lead to a scheme the request
    // does not allow.
    x.peer = peer_of(request, url);
    // A POST redirected by 301, 302 or 303 goes on as a GET without its body.
    if (method == "POST" && response.status <= 303) {
      // Later hops are then written as a GET with no payload, and the rules for compression and
      // replaying follow the new method. Redirects with a higher status, such as 307 and 308,
      // repeat the POST with its body.
      method = "GET";
      payload = Payload{};
    }
  }
  return response;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
Client::~Client() = default;

Response Client::send(const Request& request) { return impl_->perform(request, nullptr); }

Response Client::download(const Request& request,
                          const std::function<bool(std::string_view)>& sink) {
  // An empty function is refused up front, as it could not be called once bytes arrive. send
  // passes a null pointer instead, which stands for a buffered answer.
  if (!sink) throw std::invalid_argument("download needs a sink");
  return impl_->perform(request, &sink);
}

Client& default_client() {
  // Created on first use and never deleted, so code that still runs while the process exits does
  // not find it destroyed.
  static Client* client = new Client();
  return *client;
}

}  // namespace kivo::http
