#pragma once

// Blocking outbound HTTP. A request's connect and total time-outs are the client's settings
// unless it names its own, within the request's deadline; it stops at once when the inbound
// request it serves is cancelled (platform/request/context.h);
// TLS is verified, redirects are not followed unless asked, only http and https are
// spoken, and environment proxy variables are ignored (requests connect directly, so
// the address policy sees the real peer). Compressed answers (gzip, deflate) are asked for and
// inflated as they arrive, unless the caller sends its own Accept-Encoding (or a Range, or the
// method is HEAD). A kept connection carries a request again only when none of it was written
// or its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE). A request with a retry
// policy is made again as that policy says (RetryPolicy).

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http_client/address_policy.h"
#include "platform/kivo_core/exceptions.h"

#include "platform/kivo_core/config.h"

namespace kivo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// multipart/form-data body; the boundary and part headers are written by the client.
struct Multipart {
  struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename;  // set: a file part
    std::string content_type;             // empty: none sent for fields, octet-stream for files
  };
  std::vector<Part> parts;

  Multipart& add_field(std::string name, std::string value);
  Multipart& add_file(std::string name, std::string filename, std::string data,
                      std::string content_type = "application/octet-stream");
};

// The schemes a call may speak, named in any case; names other than http and https are never
// spoken and so not kept.
class Schemes {
 public:
  Schemes(std::initializer_list<std::string_view> names);
  bool allows(std::string_view scheme) const;  // `scheme` in lower case

 private:
  unsigned bits_ = 0;
};

struct RetryPolicy;

struct Request {
  // The outside service called ("GitHub", "Cursor"): named in the warning logged when the call
  // fails and in the HttpError thrown. Empty: "An outside service".
  std::string service;
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                    // sent as is; the caller sets Content-Type
  std::optional<Multipart> multipart;  // replaces body when set
  // Unset: the declared settings KIVO_HTTP_CONNECT_TIMEOUT and KIVO_HTTP_TIMEOUT, read at each
  // call. A call names its own only where its service fixes one. The request's deadline
  // (platform/request/context.h), when it has one, bounds both.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange, connect included
  // The one time-out a service gives for connecting and for the exchange alike.
  void time_out_after(std::chrono::milliseconds limit) { connect_timeout = timeout = limit; }
  // Set: the transfer also fails with a time-out when no byte moves for this long.
  std::optional<std::chrono::seconds> idle_timeout;
  bool follow_redirects = false;
  int max_redirects = 5;
  AddressPolicy address_policy = AddressPolicy::any;
  // Narrows the schemes spoken (also for redirects); anything beyond http/https is refused.
  Schemes allowed_schemes = {"http", "https"};
  // Upper bound of a body buffered by Client::send, as it comes and once inflated; larger
  // answers fail with too_large.
  std::size_t max_body_bytes = std::size_t(256) << 20;
  // Unset: one attempt. Shared, since a service's policy is mostly one for all its calls.
  std::shared_ptr<const RetryPolicy> retry;
};

// How deeply an outside answer may nest: deep mail parts and document bodies fit, and walking
// such a value recursively fits a fiber's stack.
inline constexpr std::size_t MAX_ANSWER_DEPTH = 256;
boost::json::parse_options answer_parse_options();

struct Response {
  long status = 0;
  // Of the final answer, in arrival order, names as received; an answer the client inflated
  // comes without its Content-Encoding and Content-Length.
  Headers headers;
  std::string body;  // empty for Client::download

  // First header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Parses the body (nesting up to MAX_ANSWER_DEPTH) into `sp`; throws
  // boost::system::system_error when it is not JSON. An answer passed on and then dropped is
  // best parsed into an arena (boost::json::monotonic_resource): a few blocks, not one per value.
  boost::json::value json(const boost::json::storage_ptr& sp = {}) const;
};

// Transport failures. An answer with any status is not an error: callers read `status`.
class HttpError : public std::runtime_error {
 public:
  // cancelled: the inbound request this call served was abandoned by its caller. at_capacity
  // (thrown as AtCapacityError): the call waited its whole time-out for a place among the
  // process's outbound connections and never left the process, or its answer found no room
  // among the answers the process's calls are reading (MAX_ANSWER_BYTES_IN_FLIGHT).
  enum class Kind {
    timeout,
    connect,
    tls,
    refused_address,
    bad_url,
    too_large,
    cancelled,
    at_capacity,
    other
  };

  HttpError(Kind kind, const std::string& message, std::string service = {})
      : std::runtime_error(message), kind_(kind), service_(std::move(service)) {}
  Kind kind() const noexcept { return kind_; }
  // Request::service of the failed call; empty when it named none.
  const std::string& service() const noexcept { return service_; }

 private:
  Kind kind_;
  std::string service_;
};

// This server is at its limit of outside calls: answered 503 with Retry-After (a RetryLater, also
// when nested in the exception a caller makes of it).
class AtCapacityError : public HttpError, public kivo_core::RetryLater {
 public:
  AtCapacityError(const std::string& message, std::string service)
      : HttpError(Kind::at_capacity, message, std::move(service)) {}
};

std::string_view to_string(HttpError::Kind kind);

// When a call is made again, and after how long. Up to `attempts` in all: after a transport
// failure of one of `failures`, or an answer whose status `statuses` names. The wait after the
// k-th failed attempt is `first_backoff` × 2^(k-1), drawn within ±`jitter` of that so that
// callers who failed together do not come back together; where `retry_after_cap` is set, an
// answer's Retry-After (whole seconds) replaces it, up to the cap. A method that is not
// idempotent is made again only when `retries_unsafe_methods` says so. A cancelled call is never
// made again, and a wait ends at once when the caller goes away: the call then fails as
// cancelled. The policy's own functions are its rules, for callers that schedule attempts
// themselves.
struct RetryPolicy {
  int attempts = 1;  // the first included
  std::chrono::milliseconds first_backoff{0};
  double jitter = 0;  // share of a back-off, 0 to 1
  std::vector<HttpError::Kind> failures;
  std::function<bool(long status)> statuses;  // unset: no answer is made again
  std::optional<std::chrono::milliseconds> retry_after_cap;
  bool retries_unsafe_methods = false;
  // Called before an answer is made again, with a copy of the request to send next: may renew
  // what it carries (a refused token); false keeps the answer as the call's. What it throws ends
  // the call. Client::download's sink has seen the answer's body by then: a policy used there
  // renews only when its sink may start again.
  std::function<bool(Request& next, const Response& answer)> renew;

  // Whether the call goes on after its attempt number `made` (from 1) failed so or answered so.
  bool retries(const Request& request, const HttpError& failure, int made) const;
  bool retries(const Request& request, const Response& answer, int made) const;
  // The wait after attempt `made` failed (`answer`: its answer, if any); `draw`, in [0, 1),
  // places it within the jitter (0.5: the nominal wait).
  std::chrono::milliseconds backoff(int made, const Response* answer, double draw) const;
  std::chrono::milliseconds backoff(int made, const Response* answer) const;  // drawn at random
};

// How a caller is told that a call failed: 504 when it did not answer in time, 503 when this
// server is at its limit of outside calls, else 502, with a short text naming the error's
// service, else `fallback` (never its address).
struct UpstreamFailure {
  int status;
  std::string message;
};
UpstreamFailure upstream_failure(const HttpError& error,
                                 std::string_view fallback = "An outside service");
// The same for an answer that is not the JSON expected of it; `parse_error` tells an answer
// nesting beyond MAX_ANSWER_DEPTH apart.
UpstreamFailure upstream_invalid_json(std::string_view service,
                                      boost::system::error_code parse_error = {});

// Logs the one warning line of a failed call: its service, method, host and port and `kind`
// ("connect", "timeout", "status 503" ...); never its path, query, headers or body. The client
// logs its transport failures; callers log the statuses they fail on.
void log_failed_call(const Request& request, std::string_view kind);

// Thread-safe. Keeps idle connections for reuse by later requests of the same Client.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws HttpError on transport failure, std::invalid_argument on a malformed request.
  Response send(const Request& request);

  // Streams the body to `sink` as it arrives; `sink` returns false to stop the transfer,
  // which then ends without an error. Returns status and headers; an exception thrown by
  // `sink` ends the transfer and reaches the caller.
  Response download(const Request& request, const std::function<bool(std::string_view)>& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client; never destroyed, so it is usable until exit.
Client& default_client();

// Seconds an outbound call takes to connect, and for its whole exchange, unless it names its own.
extern const kivo_core::Setting CONNECT_TIMEOUT;
extern const kivo_core::Setting TIMEOUT;
// Bytes of answers buffered at once by all the process's calls (Client::send), read at each call.
extern const kivo_core::Setting MAX_ANSWER_BYTES_IN_FLIGHT;
// The trust store of https calls, read at each new https connection.
extern const kivo_core::Setting CERT_FILE;
extern const kivo_core::Setting CERT_DIR;
kivo_core::SettingList settings();

}  // namespace kivo::http
