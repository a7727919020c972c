/*
 * Sends GitHub REST and GraphQL calls through the shared HTTP client and turns their answers into
 * JSON or exceptions. Both paths build a request, let the scheme's headers replace earlier ones of
 * the same name, send it, reject a status outside 200-299 and parse the body. REST calls also
 * follow same-host redirects for GET and read page positions from the Link header, while GraphQL
 * calls carry a retry policy and check the answer for errors before its data is taken out.
 * Transport failures and unreadable JSON leave as a KivoException with the cause nested.
 */
#include "kivo_server_plugins/github/helper/connect.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "platform/codec/codec.h"
#include "platform/http_client/client.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds GQL_ATTEMPT_TIMEOUT{30};
constexpr int GQL_RETRIES = 3;
constexpr std::chrono::milliseconds GQL_FIRST_BACKOFF{100};
constexpr double GQL_BACKOFF_JITTER = 0.2;
constexpr std::chrono::seconds GQL_MAX_RETRY_AFTER{5};
constexpr std::string_view GITHUB_SERVICE = "GitHub";

// The caller's answer when GitHub failed us (502, or 504 for a time-out); the cause is kept.
[[noreturn]] void raise_github_failure(const kivo::http::UpstreamFailure& failure) {
  // Call this from inside a catch block: std::throw_with_nested attaches the exception being
  // handled at that moment, and outside a handler there would be no cause to keep.
  std::throw_with_nested(kivo_core::KivoException(failure.message, failure.status));
}

// Parses the body and turns a Boost parse error into the same kind of failure as a broken
// connection, so callers handle one exception type. Other exceptions from json() pass through
// unchanged.
json::value github_json(const kivo::http::Response& response) {
  try {
    return response.json();
  } catch (const boost::system::system_error& e) {
    raise_github_failure(kivo::http::upstream_invalid_json(GITHUB_SERVICE, e.code()));
  }
}

// For example, 404 stays 404 and 422 stays 422, while 401, 503 and a redirect that was not
// followed (302) all become 502.
int host_status(long github_status) {
  return github_status >= 400 && github_status < 500 && github_status != 401
             ? static_cast<int>(github_status)
             : 502;
}

std::string message_of(std::string_view body) {
  // The error-code overload keeps an HTML or empty error page from throwing here, which would hide
  // the status being reported. Such a body gives an empty message, and status_text then leaves out
  // the colon.
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return {};
  const json::value* message = parsed.get_object().if_contains("message");
  return message && message->is_string() ? std::string(message->get_string()) : std::string();
}

std::string status_text(long status, const std::string& message) {
  std::string text = "GitHub API answered " + std::to_string(status);
  if (!message.empty()) text += ": " + message;
  return text;
}

// Header names match without regard to case, so "accept" from a scheme replaces "Accept" instead
// of being sent beside it. The spelling and position of the first one stay.
void put_header(kivo::http::Headers& headers, const std::string& name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::string value_text(std::string_view key, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(value.get_int64());
    case json::kind::uint64:
      return std::to_string(value.get_uint64());
    case json::kind::double_: {
      char buffer[64];
      // std::to_chars writes the shortest text that reads back as the same double, independent of
      // the locale, so 0.5 gives "0.5". It adds no terminating zero, hence the string is built up
      // to result.ptr.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
      return std::string(buffer, result.ptr);
    }
    default:
      throw std::invalid_argument("Query parameter " + std::string(key) +
                                  " must be text, a number or a boolean");
  }
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made of blanks alone returns here; substr would throw for a start position of npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so the
// result has at least one element. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The first non-empty value of `name` in the link's form-decoded query. Split by hand: Boost.URL
// 1.81's params iterator reads past the end of some malformed links.
std::optional<std::string> first_value(const boost::urls::url_view& url, std::string_view name) {
  if (!url.has_query()) return std::nullopt;
  for (std::string_view pair : split(url.encoded_query(), '&')) {
    const std::size_t eq = pair.find('=');
    // A name without '=' counts as having no value. Together with the check for emptiness below,
    // "page&page=&page=2" yields "2".
    if (eq == std::string_view::npos) continue;
    if (kivo::codec::percent_decode(pair.substr(0, eq), true) != name) continue;
    std::string value = kivo::codec::percent_decode(pair.substr(eq + 1), true);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// One "<url>; rel=\"name\"" entry; throws on anything else.
std::optional<std::pair<std::string, PageValue>> link_entry(std::string_view piece) {
  const auto parts = split(piece, ';');
  if (parts.size() != 2) throw std::invalid_argument("link entry needs one ';'");
  std::string link = trim(parts[0]);
  if (link.size() < 2) throw std::invalid_argument("link entry without URL");
  link = link.substr(1, link.size() - 2);
  // Kept in a named string because split returns views: `rel` below points into it until the pair
  // is built.
  const std::string parameter = trim(parts[1]);
  const auto assignment = split(parameter, '=');
  if (assignment.size() < 2) throw std::invalid_argument("link parameter without '='");
  std::string_view rel = assignment[1];
  if (rel.size() < 2) throw std::invalid_argument("link relation too short");
  rel = rel.substr(1, rel.size() - 2);
  const auto url = boost::urls::parse_uri_reference(link);
  if (!url) throw std::invalid_argument("link URL does not parse");
  if (auto page = first_value(*url, "page")) {
    std::int64_t number = 0;
    const auto result = std::from_chars(page->data(), page->data() + page->size(), number);
    // Both checks are needed: for "12x" from_chars succeeds with 12 and merely stops at the x,
    // which the pointer comparison catches.
    if (result.ec != std::errc() || result.ptr != page->data() + page->size())
      throw std::invalid_argument("page is not an integer");
    return std::pair<std::string, PageValue>{std::string(rel), number};
  }
  if (auto after = first_value(*url, "after"))
    return std::pair<std::string, PageValue>{std::string(rel), *after};
  if (auto before = first_value(*url, "before"))
    return std::pair<std::string, PageValue>{std::string(rel), *before};
  // A readable link without a paging value is skipped by the caller; unlike an exception, it does
  // not end the parse.
  return std::nullopt;
}

std::string without_leading_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

// Server errors, rate limits and failures on the way are tried again; refusals are not. The
// queries sent change nothing, so their POSTs go again too.
const std::shared_ptr<const kivo::http::RetryPolicy>& gql_retry_policy() {
  using Kind = kivo::http::HttpError::Kind;
  // Built once on first use, which C++ makes thread-safe for a local static, and then shared as an
  // immutable object by the GraphQL requests.
  static const auto policy = std::make_shared<const kivo::http::RetryPolicy>([] {
    kivo::http::RetryPolicy p;
    // The policy counts the first try as well, so three retries make four attempts.
    p.attempts = 1 + GQL_RETRIES;
    p.first_backoff = GQL_FIRST_BACKOFF;
    p.jitter = GQL_BACKOFF_JITTER;
    p.failures = {Kind::connect, Kind::timeout, Kind::other};
    p.statuses = [](long status) {
      return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    };
    p.retry_after_cap = GQL_MAX_RETRY_AFTER;
    p.retries_unsafe_methods = true;
    return p;
  }());
  return policy;
}

// The first request plus three hops makes at most four sends. If the last answer is still a
// redirect, it fails the status check in send_request_to_github and is thrown as
// GithubStatusError.
constexpr int MAX_REDIRECTS = 3;

// Where a GET redirect leads when it stays on the scheme, host and port it came from; nothing
// otherwise, so that the token is never sent elsewhere.
std::optional<std::string> same_host_redirect(const std::string& from,
                                              const kivo::http::Response& response) {
  if (response.status != 301 && response.status != 302 && response.status != 303 &&
      response.status != 307 && response.status != 308)
    return std::nullopt;
  const auto location = response.header("Location");
  const auto base = boost::urls::parse_absolute_uri(from);
  if (!location || !base) return std::nullopt;
  const auto reference = boost::urls::parse_uri_reference(*location);
  if (!reference) return std::nullopt;
  boost::urls::url target;
  // Location may be relative, so it is resolved against the address just requested. The comparison
  // below therefore looks at the final target and not at the raw header.
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  if (target.scheme_id() != base->scheme_id() || target.host() != base->host() ||
      target.port_number() != base->port_number())
    return std::nullopt;
  // A fragment has no place in an HTTP request, and parse_absolute_uri accepts none, so leaving it
  // in would make the next hop fail to parse its base and stop.
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace

// The unused int marks the private constructor, which takes a finished message. Without it, a body
// passed as std::string would match that constructor better and be stored whole.
GithubStatusError::GithubStatusError(long status, std::string url, std::string_view body)
    : GithubStatusError(status, std::move(url), message_of(body), 0) {}

// The base class is initialized first, so status_text reads `message` before the last initializer
// moves it away.
GithubStatusError::GithubStatusError(long status, std::string url, std::string message, int)
    : KivoException(status_text(status, message), host_status(status)),
      status_(status),
      url_(std::move(url)),
      github_message_(std::move(message)) {}

// An object with q "is:open bug" and page 2 becomes "q=is:open+bug&page=2". An empty object gives
// an empty string, and the caller then adds no "?".
std::string encode_query(const json::object& params) {
  std::string out;
  for (const auto& param : params) {
    if (!out.empty()) out += '&';
    out += kivo::codec::form_encode(param.key(), ":");
    out += '=';
    out += kivo::codec::form_encode(value_text(param.key(), param.value()), ":");
  }
  return out;
}

PageMap _parse_link_header_meta(std::optional<std::string_view> link_header) {
  PageMap pages;
  if (!link_header || link_header->empty()) return pages;
  try {
    for (const std::string_view piece : split(*link_header, ',')) {
      // When a relation occurs twice, the later entry replaces the earlier one.
      if (auto entry = link_entry(piece)) pages[entry->first] = std::move(entry->second);
    }
  } catch (const std::exception&) {
    // A malformed entry ends the parse; the entries before it stand.
  }
  return pages;
}

GithubAPIResponse send_request_to_github(
    const kivo::auth::AuthenticationScheme& authentication_scheme, std::string_view path,
    const json::object& params, const json::object& body, std::string_view method,
    const std::optional<std::string>& base_url, std::string_view api_version,
    std::string_view accept) {
  // This address without the query is what GithubStatusError reports, also after redirects;
  // request.url carries the query and changes with the hops.
  const std::string url =
      (base_url ? *base_url : BASE_API_GITHUB_URL()) + "/" + without_leading_slashes(path);
  // Runs before the try block, so the std::invalid_argument for an unsupported parameter value
  // reaches the caller without being wrapped as a request error.
  const std::string query = encode_query(params);

  kivo::http::Request request;
  request.service = std::string(GITHUB_SERVICE);
  request.method = std::string(method);
  request.url = query.empty() ? url : url + "?" + query;
  put_header(request.headers, "Accept", std::string(accept));
  put_header(request.headers, "X-GitHub-Api-Version", std::string(api_version));
  for (const auto& [name, value] : authentication_scheme.to_headers())
    put_header(request.headers, name, value);
  request.time_out_after(DEFAULT_REQUEST_TIMEOUT);

  kivo::http::Response response;
  try {
    if (!body.empty()) {
      request.body = json::serialize(body);
      put_header(request.headers, "Content-Type", "application/json");
    }
    response = kivo::http::default_client().send(request);
    // A renamed or moved repository answers a redirect: followed for reads on GitHub's host.
    for (int hop = 0; method == "GET" && hop < MAX_REDIRECTS; ++hop) {
      auto next = same_host_redirect(request.url, response);
      if (!next) break;
      // The same request object goes out again with its authentication headers, which is why
      // same_host_redirect must approve the target first. The next hop resolves against this new
      // address.
      request.url = std::move(*next);
      response = kivo::http::default_client().send(request);
    }
  } catch (const kivo::http::HttpError& e) {
    // The exception raised here does not enter the handler below, since sibling handlers guard the
    // try block alone.
    raise_github_failure(kivo::http::upstream_failure(e, GITHUB_SERVICE));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(
        std::string("Unexpected error during request to GitHub: ") + e.what()));
  }
  if (response.status < 200 || response.status > 299) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw GithubStatusError(response.status, url, response.body);
  }

  PageMap pages;
  if (auto link = response.header("Link")) pages = _parse_link_header_meta(*link);
  // 204 carries no body (an empty repository's statistics, for one): its data is null.
  json::value data =
      response.status == 204 && response.body.empty() ? json::value() : github_json(response);
  return GithubAPIResponse{std::move(data), static_cast<int>(response.status), std::move(pages)};
}

json::object query_github_gql(const kivo::auth::AuthenticationScheme& auth_scheme,
                              std::string_view query, const std::optional<json::object>& variables,
                              const std::optional<HeaderMap>& headers) {
  kivo::http::Request request;
  request.service = std::string(GITHUB_SERVICE);
  request.method = "POST";
  request.url = GITHUB_GRAPHQL_URL();
  put_header(request.headers, "Content-Type", "application/json");
  // The order sets the priority: scheme headers may replace the content type, and the caller's
  // headers may replace both.
  for (const auto& [name, value] : auth_scheme.to_headers())
    put_header(request.headers, name, value);
  if (headers) {
    for (const auto& [name, value] : *headers) put_header(request.headers, name, value);
  }
  // Absent variables are sent as an empty object, not as null.
  request.body = json::serialize(
      json::object{{"query", query}, {"variables", variables ? *variables : json::object()}});
  request.timeout = GQL_ATTEMPT_TIMEOUT;
  request.retry = gql_retry_policy();

  kivo::http::Response response;
  try {
    response = kivo::http::default_client().send(request);
  } catch (const kivo::http::HttpError& e) {
    raise_github_failure(kivo::http::upstream_failure(e, GITHUB_SERVICE));
  }
  if (response.status < 200 || response.status > 299) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw GithubStatusError(response.status, request.url, response.body);
  }
  json::value result = github_json(response);
  if (!result.is_object()) answer::refuse("the GraphQL answer should be an object");
  // GraphQL can report errors in an answer with status 200, so this must run before the data is
  // read. It needs the object check above, because get_object() requires an object.
  handle_graphql_error(result.get_object());
  json::value* data = result.get_object().if_contains("data");
  // Missing or null data gives an empty object, so callers cannot tell it from data that is an
  // empty object.
  if (!data || !data->is_object()) return {};
  return std::move(data->get_object());
}

}  // namespace kivo::github
