#include "platform/http_client/client.h"

#include "platform/codec/codec.h"
#include "platform/fiber/context.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/context_multi.h"
#include "platform/log/logger.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

namespace kivo::http {

// State of a handle's current call, shared with the libcurl callbacks.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  std::optional<std::string> refused_ip;  // set: a refused address ("" when unreadable)
  bool too_large = false;
  detail::BodyStream* stream = nullptr;  // set: the body goes to a fiber, which runs the sink
};

namespace {

constexpr const char* LOGGER_NAME = "kivo.http";
constexpr const char* CANCELLED_TEXT = "Request cancelled: the caller went away";
constexpr const char* AT_CAPACITY_TEXT =
    "This server is at its limit of outside calls; try again in a few seconds";
// Easy handles hold no connection (about 25 KB each): as many are kept as calls are served at
// once, unused ones retire.
constexpr std::size_t MAX_IDLE_HANDLES = 4096;
constexpr std::chrono::seconds IDLE_HANDLE_RETIRE{60};
// Room taken for a buffered body at most when its length is announced; larger ones grow on.
constexpr std::size_t MAX_BODY_RESERVE = std::size_t(1) << 20;
// Idle handles are kept on shelves, each thread's calls on one of its own (threads beyond the
// count share): a call takes from and gives back to its own without waiting on other threads.
constexpr std::size_t IDLE_SHELVES = 64;
std::size_t this_threads_shelf() noexcept {
  static std::atomic<std::size_t> threads{0};
  static thread_local const std::size_t shelf = threads.fetch_add(1) % IDLE_SHELVES;
  return shelf;
}

// By reference: a copy per call would count on one shared word from every thread.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = kivo::log::named(LOGGER_NAME);
  return instance;
}

// libcurl takes a few large blocks for each transfer (its receive buffer, of its buffer size and
// one byte; a connection record, even when it reuses a connection) and frees them when it is
// done with them. Each thread keeps a few of each size for its next transfers: a block this large
// bypasses glibc's thread cache, and each one taken from the heap sweeps the heap's fast bins.
constexpr std::size_t MIN_KEPT_BYTES = 1024;                     // smaller: glibc's thread cache
constexpr std::size_t MAX_KEPT_BYTES = CURL_MAX_WRITE_SIZE + 1;  // the receive buffer
constexpr std::size_t KEPT_SIZES = 8;                            // per thread, the first seen
constexpr std::size_t KEPT_PER_SIZE = 32;
// The large blocks a thread handed out lately, by a hash of their address, with their size. Only
// a block found there has its size looked at when libcurl frees it (malloc_usable_size reads the
// header of the block after it, which is seldom in cache): the other blocks libcurl frees, about
// thirty per transfer, go back to the heap at once. A block missed (its slot taken by a later
// one, or freed on another thread) is freed as any other.
constexpr std::size_t GIVEN_SLOTS = 2048;  // per thread; a power of two

struct Given {
  void* block;
  std::uint32_t size;  // index in KeptBlocks::sizes
};

struct KeptSize {
  std::size_t bytes;
  std::size_t count;
  std::array<void*, KEPT_PER_SIZE> blocks;
};

struct KeptBlocks {
  std::array<KeptSize, KEPT_SIZES> sizes;
  std::size_t size_count;
  Given* given;  // GIVEN_SLOTS entries, made with the thread's first large block
  bool closed;   // the thread is ending: blocks go back to the heap
};
// Trivially destructible, so that it is still usable by frees late in the thread's exit.
thread_local constinit KeptBlocks kept_blocks{};

// Made on the first block kept by a thread; gives the kept blocks back when the thread ends.
struct KeptBlocksCloser {
  ~KeptBlocksCloser() {
    auto& b = kept_blocks;
    b.closed = true;
    for (std::size_t i = 0; i < b.size_count; ++i)
      while (b.sizes[i].count > 0) std::free(b.sizes[i].blocks[--b.sizes[i].count]);
    std::free(b.given);
    b.given = nullptr;
  }
};
thread_local KeptBlocksCloser kept_blocks_closer;

std::size_t given_slot(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p) >> 4;
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) >> 53) & (GIVEN_SLOTS - 1);
}

// A block of `n` bytes for libcurl, `zeroed` as calloc's.
void* take_block(std::size_t n, bool zeroed) {
  const auto fresh = [&] { return zeroed ? std::calloc(1, n) : std::malloc(n); };
  auto& b = kept_blocks;
  if (n < MIN_KEPT_BYTES || n > MAX_KEPT_BYTES || b.closed) return fresh();
  if (b.given == nullptr) {
    b.given = static_cast<Given*>(std::calloc(GIVEN_SLOTS, sizeof(Given)));
    if (b.given == nullptr) return fresh();
    (void)&kept_blocks_closer;  // makes the thread's closer
  }
  std::size_t i = 0;
  while (i < b.size_count && b.sizes[i].bytes != n) ++i;
  if (i == b.size_count) {
    if (i == KEPT_SIZES) return fresh();
    b.sizes[b.size_count++] = {n, 0, {}};
  }
  KeptSize& size = b.sizes[i];
  void* p = nullptr;
  if (size.count > 0) {
    p = size.blocks[--size.count];
    if (zeroed) std::memset(p, 0, n);
  } else if ((p = fresh()) == nullptr) {
    return nullptr;
  }
  b.given[given_slot(p)] = {p, static_cast<std::uint32_t>(i)};
  return p;
}

void* curl_take(std::size_t n) { return take_block(n, false); }

void* curl_take_zeroed(std::size_t count, std::size_t n) {
  if (n != 0 && count > SIZE_MAX / n) return nullptr;
  return take_block(count * n, true);
}

void curl_give_back(void* p) {
  auto& b = kept_blocks;
  if (p != nullptr && b.given != nullptr) {
    Given& slot = b.given[given_slot(p)];
    if (slot.block == p) {
      slot.block = nullptr;
      KeptSize& size = b.sizes[slot.size];
      // A block of the same address freed elsewhere and taken again since (or grown or shrunk
      // in place) is kept only if it holds the size it is kept for, and not much more.
      const std::size_t usable = malloc_usable_size(p);
      if (!b.closed && size.count < KEPT_PER_SIZE && usable >= size.bytes &&
          usable < 2 * size.bytes) {
        size.blocks[size.count++] = p;
        return;
      }
    }
  }
  std::free(p);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_take, curl_give_back, ::realloc, ::strdup,
                             curl_take_zeroed) != CURLE_OK) {
      throw std::runtime_error("libcurl initialisation failed");
    }
  });
}

using codec::iequals;

bool is_token(std::string_view s) {
  static constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && EXTRA.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header line's part without white space or the line's end around it.
std::string_view trim(std::string_view s) { return codec::trim(s, " \t\r\n"); }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) or redirect answer came before this one.
    t->response.headers.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t->response.headers.empty()) {
      auto& value = t->response.headers.back().second;
      value += ' ';
      value += trim(line);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // blank line closing the header block
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  // A buffered body announced takes its room at once (up to a bound) rather than growing with
  // each piece that arrives. The answer to a HEAD announces one it does not send.
  if (t->stream == nullptr && t->request->method != "HEAD" && iequals(name, "Content-Length")) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size())
      t->response.body.reserve(std::min({length, t->request->max_body_bytes, MAX_BODY_RESERVE}));
  }
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->stream != nullptr) return t->stream->offer(data, n);
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

bool refuse_if_needed(Transfer* t, std::string_view ip) {
  if (address_allowed(t->request->address_policy, ip)) return false;
  t->refused_ip = ip;
  return true;
}

// Checked before every new connection, so no packet reaches a refused address.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->request->address_policy != AddressPolicy::any) {
    char text[INET6_ADDRSTRLEN] = {};  // empty, and so refused, unless IPv4 or IPv6
    if (addr->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text,
                sizeof text);
    } else if (addr->family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text,
                sizeof text);
    }
    if (refuse_if_needed(t, text)) return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Runs on new and reused connections alike, before the request is sent.
int on_prereq(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
              int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  return refuse_if_needed(t, primary_ip == nullptr ? "" : primary_ip) ? CURL_PREREQFUNC_ABORT
                                                                      : CURL_PREREQFUNC_OK;
}

// A time-out setting, read now.
std::chrono::milliseconds setting_seconds(const kivo_core::Setting& setting) {
  return std::chrono::seconds(
      kivo_core::process_settings()->get_int(setting.name, std::atoll(setting.default_value)));
}

HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::bad_url;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::too_large;
    case CURLE_NO_CONNECTION_AVAILABLE:  // no place among the outbound connections in time
      return HttpError::Kind::at_capacity;
    default:
      return HttpError::Kind::other;
  }
}

// A request's URL, checked.
struct Target {
  std::string scheme;     // lower case
  const char* protocols;  // the schemes the request allows that this client speaks, for libcurl
};

// What may be logged of a URL: scheme, host, port and path, never user info or query.
std::string loggable(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed ? codec::ascii_lower(parsed->scheme()) + "://" +
                      std::string(parsed->encoded_host_and_port()) +
                      std::string(parsed->encoded_path())
                : "(malformed URL)";
}

// Refuses a malformed request with std::invalid_argument, a URL it may not call with HttpError.
// `known_scheme`: that of request.url, when the URL was parsed before.
Target check(const Request& request, const std::string* known_scheme) {
  // libcurl reads 0 as "no limit".
  if ((request.connect_timeout && request.connect_timeout->count() <= 0) ||
      (request.timeout && request.timeout->count() <= 0)) {
    throw std::invalid_argument("HTTP time-outs must be positive");
  }
  if (!is_token(request.method)) throw std::invalid_argument("Invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) throw std::invalid_argument("Invalid HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("Invalid HTTP header value");
    }
  }
  if (request.max_redirects < 0) throw std::invalid_argument("max_redirects must not be negative");
  Target target{known_scheme != nullptr ? *known_scheme : std::string(), nullptr};
  if (known_scheme == nullptr) {
    const auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed) throw HttpError(HttpError::Kind::bad_url, "Malformed URL", request.service);
    target.scheme = codec::ascii_lower(parsed->scheme());
  }
  const bool http = request.allowed_schemes.allows("http");
  const bool https = request.allowed_schemes.allows("https");
  if (!(target.scheme == "http" ? http : target.scheme == "https" && https)) {
    throw HttpError(HttpError::Kind::bad_url, "URL scheme not allowed: " + target.scheme,
                    request.service);
  }
  target.protocols = http && https ? "http,https" : http ? "http" : "https";
  return target;
}

// A handle keeps its options from call to call: the method and body of the last one go first
// (its pointers go at its release).
void set_method_and_body(CURL* h, const Request& request, curl_mime* mime) {
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);  // also clears NOBODY
  const std::string& m = request.method;
  const bool has_body = !request.body.empty() || mime != nullptr;
  const bool carries_body = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || has_body) {
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (mime != nullptr) {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else if (has_body || carries_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
}

curl_mime* build_mime(CURL* h, const Multipart& multipart) {
  curl_mime* mime = curl_mime_init(h);
  if (mime == nullptr) throw std::bad_alloc();
  for (const auto& p : multipart.parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    CURLcode rc = curl_mime_name(part, p.name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(part, p.data.data(), p.data.size());
    if (rc == CURLE_OK && p.filename) rc = curl_mime_filename(part, p.filename->c_str());
    if (rc == CURLE_OK && !p.content_type.empty())
      rc = curl_mime_type(part, p.content_type.c_str());
    if (rc != CURLE_OK) {
      curl_mime_free(mime);
      throw std::invalid_argument("Invalid multipart part");
    }
  }
  return mime;
}

}  // namespace

Schemes::Schemes(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (iequals(name, "http")) bits_ |= 1U;
    if (iequals(name, "https")) bits_ |= 2U;
  }
}

bool Schemes::allows(std::string_view scheme) const {
  return (scheme == "http" && (bits_ & 1U) != 0) || (scheme == "https" && (bits_ & 2U) != 0);
}

Multipart& Multipart::add_field(std::string name, std::string value) {
  parts.push_back(Part{std::move(name), std::move(value), std::nullopt, ""});
  return *this;
}

Multipart& Multipart::add_file(std::string name, std::string filename, std::string data,
                               std::string content_type) {
  parts.push_back(
      Part{std::move(name), std::move(data), std::move(filename), std::move(content_type)});
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

boost::json::parse_options answer_parse_options() {
  boost::json::parse_options options;
  options.max_depth = MAX_ANSWER_DEPTH;
  return options;
}

boost::json::value Response::json(const boost::json::storage_ptr& sp) const {
  return boost::json::parse(body, sp, answer_parse_options());
}

UpstreamFailure upstream_failure(const HttpError& error, std::string_view fallback) {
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

kivo_core::SettingList settings() {
  static constexpr const kivo_core::Setting* LIST[] = {&CONNECT_TIMEOUT, &TIMEOUT};
  return LIST;
}

std::string_view to_string(HttpError::Kind kind) {
  static constexpr std::string_view NAMES[] = {"timeout",         "connect",     "tls",
                                               "refused_address", "bad_url",     "too_large",
                                               "cancelled",       "at_capacity", "other"};
  static_assert(std::size(NAMES) == static_cast<std::size_t>(HttpError::Kind::other) + 1);
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(NAMES) ? NAMES[i] : NAMES[std::size(NAMES) - 1];
}

// An easy handle and what it keeps between the calls it serves. Options stay set from call to
// call (a reset would drop the share and the fixed options, and copy libcurl's defaults anew):
// each call sets every option that differs between calls.
struct Handle {
  CURL* easy = nullptr;
  std::string url;                  // as set on the handle: set again only when a call's differs
  std::string scheme;               // of `url`, in lower case
  const char* protocols = nullptr;  // as set on the handle, for calls and redirects alike
  // `url` parsed once for the calls that share it, rather than by libcurl at each transfer.
  CURLU* parsed = nullptr;
  // The call's header lines, each ending in NUL, and the list libcurl reads over them.
  std::string header_text;
  std::vector<curl_slist> header_nodes;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer;  // the callbacks' data, set once

  void set_url(const std::string& to, const std::string& its_scheme) {
    url.clear();  // until the handle has the new one
    if (parsed == nullptr && (parsed = curl_url()) == nullptr) throw std::bad_alloc();
    // As libcurl parses a URL given as text. One its parser refuses goes as text: the
    // transfer then fails as such a URL does.
    const bool ok = curl_url_set(parsed, CURLUPART_URL, to.c_str(),
                                 CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_easy_setopt(easy, CURLOPT_CURLU, ok ? parsed : nullptr);
    if (!ok && curl_easy_setopt(easy, CURLOPT_URL, to.c_str()) != CURLE_OK) throw std::bad_alloc();
    url = to;
    scheme = its_scheme;
  }

  // The header list of a call: "Name: value" lines ("Name;" sends an empty value) and, unless
  // the caller set its own, an empty Expect (no "100-continue" round trip before large bodies).
  curl_slist* headers(const Headers& headers) {
    header_text.clear();
    std::size_t lines = 0;
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
      has_expect = has_expect || iequals(name, "Expect");
      header_text.append(name);
      if (value.empty()) {
        header_text += ';';
      } else {
        header_text.append(": ").append(value);
      }
      header_text += '\0';
      ++lines;
    }
    if (!has_expect) {
      header_text.append("Expect:");
      header_text += '\0';
      ++lines;
    }
    header_nodes.resize(lines);
    char* at = header_text.data();
    for (std::size_t i = 0; i < lines; ++i) {
      header_nodes[i].data = at;
      header_nodes[i].next = i + 1 < lines ? &header_nodes[i + 1] : nullptr;
      at += std::strlen(at) + 1;
    }
    return header_nodes.data();
  }
};

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

struct Client::Impl {
  ~Impl() {
    for (auto& shelf : shelves)
      for (const auto& i : shelf.idle) destroy(i.handle);
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;   // one per kind of shared data
  std::unique_ptr<CURLSH, ShareCleanup> share{new_share()};  // outlives the members below
  // Idle easy handles, oldest first on each shelf; unused ones retire. Connections live in the
  // multis.
  struct Idle {
    Handle* handle;
    std::chrono::steady_clock::time_point since;
  };
  struct alignas(64) Shelf {  // a cache line each: threads take their own without sharing one
    std::mutex mutex;
    std::vector<Idle> idle;  // guarded by mutex; a deque would take and free a block as it moves
  };
  std::array<Shelf, IDLE_SHELVES> shelves;
  std::atomic<std::size_t> idle_count{0};  // on all shelves, at most MAX_IDLE_HANDLES
  detail::ContextMultis context_multis;

  // Connections stay per multi: sharing the connection cache across threads is unsafe in this
  // libcurl. DNS answers and TLS sessions are shared.
  CURLSH* new_share() {
    global_init();
    CURLSH* s = curl_share_init();
    if (s == nullptr) throw std::bad_alloc();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(s, CURLSHOPT_USERDATA, this);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  Handle* acquire() {
    // The latest of this thread's shelf, else of the next shelves: libcurl frees what a handle's
    // last transfer left during its next one, and blocks freed on another thread than the one
    // that took them move between the threads' heaps.
    if (idle_count.load(std::memory_order_relaxed) > 0) {
      const std::size_t own = this_threads_shelf();
      for (std::size_t i = 0; i < IDLE_SHELVES; ++i) {
        Shelf& shelf = shelves[(own + i) % IDLE_SHELVES];
        std::lock_guard lock(shelf.mutex);
        if (shelf.idle.empty()) continue;
        Handle* h = shelf.idle.back().handle;
        shelf.idle.pop_back();
        idle_count.fetch_sub(1, std::memory_order_relaxed);
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    if (h->easy == nullptr) throw std::bad_alloc();
    CURL* e = h->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, share.get());
    // Without it libcurl sets and restores SIGPIPE's action around its work: two rt_sigaction
    // calls on a lock shared by every thread of the process, ruinous with thousands of them.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // ignore *_proxy environment variables
    // No proxy is spoken to: with a no-proxy list of its own, libcurl does not look up no_proxy
    // and NO_PROXY in the environment at each transfer; without the proxy's CA paths, it does
    // not copy them into each transfer's connection.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    for (const CURLoption option :
         {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_OPENSOCKETDATA, CURLOPT_PREREQDATA})
      curl_easy_setopt(e, option, &h->transfer);
    detail::ContextMultis::prepare(e);
    // Connections are kept by the multi's cache; a connection idle this long is not reused.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(IDLE_HANDLE_RETIRE.count()));
    return h.release();
  }

  void release(Handle* h) {
    // The call's state is gone: nothing of it stays reachable from the handle. The socket
    // callbacks' data is set again by the multi of the next call (this one's may be gone by
    // then).
    h->transfer = {};
    for (const CURLoption option :
         {CURLOPT_PRIVATE, CURLOPT_SOCKOPTDATA, CURLOPT_CLOSESOCKETDATA, CURLOPT_POSTFIELDS,
          CURLOPT_HTTPHEADER, CURLOPT_MIMEPOST, CURLOPT_CUSTOMREQUEST})
      curl_easy_setopt(h->easy, option, nullptr);
    const auto now = std::chrono::steady_clock::now();
    // Unused ones go as calls come: each call retires at most one of its own shelf and one of
    // another's, in turn (a thread that no longer calls leaves its shelf to the others).
    Handle* retired = nullptr;
    {
      Shelf& shelf = shelves[this_threads_shelf()];
      std::lock_guard lock(shelf.mutex);
      retired = take_unused(shelf, now);
      if (idle_count.fetch_add(1, std::memory_order_relaxed) < MAX_IDLE_HANDLES) {
        shelf.idle.push_back({h, now});
        h = nullptr;
      } else {
        idle_count.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (h != nullptr) destroy(h);
    if (retired != nullptr) destroy(retired);
    static thread_local std::size_t turn = 0;
    Shelf& other = shelves[++turn % IDLE_SHELVES];
    Handle* other_unused = nullptr;
    if (std::unique_lock lock(other.mutex, std::try_to_lock); lock)
      other_unused = take_unused(other, now);
    if (other_unused != nullptr) destroy(other_unused);
  }

  // Under the shelf's lock: its oldest handle if it went unused too long.
  Handle* take_unused(Shelf& shelf, std::chrono::steady_clock::time_point now) {
    if (shelf.idle.empty() || now - shelf.idle.front().since <= IDLE_HANDLE_RETIRE) return nullptr;
    Handle* unused = shelf.idle.front().handle;
    shelf.idle.erase(shelf.idle.begin());
    idle_count.fetch_sub(1, std::memory_order_relaxed);
    return unused;
  }

  static void destroy(Handle* h) {
    curl_easy_cleanup(h->easy);
    curl_url_cleanup(h->parsed);
    delete h;
  }

  Response perform(const Request& request, const std::function<bool(std::string_view)>* sink);
};

Response Client::Impl::perform(const Request& request,
                               const std::function<bool(std::string_view)>* sink) {
  if (!kivo::fiber::in_fiber()) {
    // Outside fibers the call runs in a fiber of its own, on a loop and a multi of its own.
    return kivo::fiber::run([&] { return perform(request, sink); });
  }
  struct Lease {
    Impl& client;
    Handle* handle;
    ~Lease() { client.release(handle); }
  } lease{*this, acquire()};
  Handle& handle = *lease.handle;
  CURL* h = handle.easy;

  // A call refused before its transfer (a malformed or disallowed URL, a bad header) fails as
  // any other: with its line. The handle's URL was parsed by its last call.
  const Target target = [&] {
    try {
      return check(request, handle.url == request.url ? &handle.scheme : nullptr);
    } catch (const HttpError& e) {
      log_failed_call(request, to_string(e.kind()));
      throw;
    } catch (const std::invalid_argument&) {
      log_failed_call(request, "invalid request");
      throw;
    }
  }();

  Transfer& t = handle.transfer;
  t.request = &request;
  t.response.headers.reserve(8);
  handle.errbuf[0] = '\0';

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(
      request.multipart ? build_mime(h, *request.multipart) : nullptr, curl_mime_free);

  if (handle.url != request.url) handle.set_url(request.url, target.scheme);
  if (handle.protocols != target.protocols) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, target.protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, target.protocols);
    handle.protocols = target.protocols;
  }
  // The request's deadline, when it has one, bounds both.
  std::chrono::milliseconds timeout = request.timeout ? *request.timeout : setting_seconds(TIMEOUT);
  std::chrono::milliseconds connect_timeout =
      request.connect_timeout ? *request.connect_timeout : setting_seconds(CONNECT_TIMEOUT);
  if (const auto* context = kivo::fiber::current_request(); context && context->deadline) {
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *context->deadline - std::chrono::steady_clock::now()));
    timeout = std::min(timeout, left);
    connect_timeout = std::min(connect_timeout, left);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.idle_timeout ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   request.idle_timeout ? static_cast<long>(request.idle_timeout->count()) : 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle.headers(request.headers));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(sink == nullptr ? request.max_body_bytes : 0));
  set_method_and_body(h, request, mime.get());

  const auto started = std::chrono::steady_clock::now();
  detail::BodyStream stream;
  stream.sink = sink;
  if (sink != nullptr) t.stream = &stream;
  // Ends early once the inbound request served, if any, is cancelled.
  const CURLcode rc = context_multis.perform(h, t.stream, started + timeout);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();

  if (rc != CURLE_OK) {
    HttpError::Kind kind = kind_of(rc);
    std::string message;
    if (t.refused_ip) {
      kind = HttpError::Kind::refused_address;
      message = "Refused to connect to non-public address " +
                (t.refused_ip->empty() ? std::string("(unknown)") : *t.refused_ip);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {  // a cancel, or the multi torn down at shutdown
      kind = HttpError::Kind::cancelled;
      message = CANCELLED_TEXT;
    } else if (t.too_large) {
      kind = HttpError::Kind::too_large;
      message = "Response body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    } else {
      message = handle.errbuf[0] != '\0' ? std::string(handle.errbuf)
                                         : std::string(curl_easy_strerror(rc));
    }
    if (logger()->should_log(spdlog::level::debug))
      logger()->debug("HTTP {} {} failed ({}) in {} ms", request.method, loggable(request.url),
                      to_string(kind), elapsed_ms);
    // The caller going away is no failure of the service; a call that found no place never
    // reached it (the places log that once for all the calls they turn away).
    if (kind == HttpError::Kind::at_capacity)
      throw AtCapacityError("No outbound connection became free within the call's time-out",
                            request.service);
    if (kind != HttpError::Kind::cancelled) log_failed_call(request, to_string(kind));
    throw HttpError(kind, message, request.service);
  }

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (logger()->should_log(spdlog::level::debug))
    logger()->debug("HTTP {} {} -> {} in {} ms", request.method, loggable(request.url),
                    t.response.status, elapsed_ms);
  return std::move(t.response);
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

Response Client::send(const Request& request) { return impl_->perform(request, nullptr); }

Response Client::download(const Request& request,
                          const std::function<bool(std::string_view)>& sink) {
  if (!sink) throw std::invalid_argument("download needs a sink");
  return impl_->perform(request, &sink);
}

Client& default_client() {
  static Client* client = new Client();
  return *client;
}

}  // namespace kivo::http
