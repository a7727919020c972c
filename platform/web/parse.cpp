#include "platform/web/parse.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/web/app.h"

namespace kivo::web {

namespace {
namespace beast = boost::beast;
namespace asio = boost::asio;
namespace http = beast::http;
}  // namespace

namespace parse {

namespace {

constexpr std::size_t ALIGN = alignof(std::max_align_t);
// The room a head may grow to; a larger one takes the heap for its rest.
constexpr std::size_t MAX_HEAD_ROOM = 16 * 1024;
// Texts of a head kept for the next one up to this size each, and up to this many headers.
constexpr std::size_t KEPT_TEXT = 256;
constexpr std::size_t KEPT_HEADERS = 32;
// A body's room kept for the next request up to this size.
constexpr std::size_t KEPT_BODY = 4096;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// uri-host [ ":" port ]: an IP literal in brackets, or a reg-name (which covers IPv4).
bool valid_host(std::string_view v) {
  std::string_view host = v;
  std::string_view port;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view literal = v.substr(1, close - 1);
    for (char c : literal) {
      // IPv6 (with an embedded IPv4) or IPvFuture ("v" hex "." unreserved / sub-delims / ":").
      if (!is_alnum(c) && std::string_view(":.-_~!$&'()*+,;=").find(c) == std::string_view::npos)
        return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    std::size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
        i += 2;
      } else if (!is_alnum(c) &&
                 std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void* HeadRoom::do_allocate(std::size_t bytes, std::size_t) {
  bytes = (bytes + ALIGN - 1) / ALIGN * ALIGN;
  wanted_ += bytes;
  if (bytes > size_ - used_) return ::operator new(bytes);
  void* p = room_.get() + used_;
  used_ += bytes;
  return p;
}

void HeadRoom::do_deallocate(void* p, std::size_t, std::size_t) {
  const auto* at = static_cast<const std::byte*>(p);
  if (!(room_ && at >= room_.get() && at < room_.get() + size_)) ::operator delete(p);
}

void HeadRoom::reset() {
  if (wanted_ > size_ && wanted_ <= MAX_HEAD_ROOM) {
    size_ = std::bit_ceil(wanted_);
    room_ = std::make_unique_for_overwrite<std::byte[]>(size_);
  }
  used_ = 0;
  wanted_ = 0;
}

RequestParser make_parser(HeadRoom& room, std::string body) {
  if (body.capacity() > KEPT_BODY) body = std::string();
  body.clear();
  return RequestParser(std::piecewise_construct, std::forward_as_tuple(std::move(body)),
                       std::forward_as_tuple(&room));
}

std::string_view head_problem(const RequestParser& parser) {
  const auto& msg = parser.get();
  std::size_t codings = 0;
  bool chunked_only = true;
  std::size_t hosts = 0;
  bool host_ok = true;
  for (const auto& field : msg) {
    if (field.name() == http::field::transfer_encoding) {
      ++codings;
      chunked_only = chunked_only && beast::iequals(trim_ows(field.value()), "chunked");
    } else if (field.name() == http::field::host) {
      ++hosts;
      host_ok = host_ok && valid_host(field.value());
    }
  }
  // Only a single, final "chunked" is understood; anything else would make the body unknown.
  if (codings > 1 || (codings == 1 && !chunked_only)) return "Unsupported Transfer-Encoding";
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11) || !host_ok) return "Bad Request";
  return {};
}

namespace {

// `to` as `from`, in the room it has unless that is more than a head's text should keep.
void put(std::string& to, std::string_view from) {
  if (to.capacity() > KEPT_TEXT && from.size() <= KEPT_TEXT)
    to = std::string(from);
  else
    to.assign(from);
}

// The path and query of the request's target.
void split_target(Request& r) {
  std::string_view t = r.target;
  // Absolute form (scheme://authority/path?query): keep only the path and query.
  if (!t.starts_with('/')) {
    std::size_t scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos) {
      std::size_t path_start = t.find_first_of("/?", scheme_end + 3);
      t = path_start == std::string_view::npos ? std::string_view{} : t.substr(path_start);
    }
  }
  std::size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  path = path.substr(0, path.find('#'));
  if (path.find('%') != std::string_view::npos)
    r.path = percent_decode(path, false, true);
  else
    put(r.path, path.empty() ? "/" : path);
  r.raw_query.clear();
  if (q != std::string_view::npos) {
    std::string_view query = t.substr(q + 1);
    put(r.raw_query, query.substr(0, query.find('#')));
  }
}

}  // namespace

void to_request(RequestMessage& msg, Request& req, bool body) {
  put(req.method, msg.method_string());
  put(req.target, msg.target());
  split_target(req);
  if (req.headers.size() > KEPT_HEADERS) req.headers = Headers();
  std::size_t n = 0;
  for (const auto& field : msg) {
    if (n == req.headers.size()) req.headers.emplace_back();
    put(req.headers[n].first, field.name_string());
    put(req.headers[n].second, field.value());
    ++n;
  }
  req.headers.resize(n);
  if (body)
    req.body = std::move(msg.body());
  else
    req.body.clear();
  req.path_params.clear();
  req.remote_address.clear();
  put(req.scheme, "http");
  req.root_path.clear();
  req.state.reset();
}

void configure(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(options.max_body_bytes);
}

std::pair<int, std::string_view> parse_refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return {431, "Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == http::error::need_more || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return {0, {}};
  return {400, "Bad Request"};
}

}  // namespace parse

Request make_request(std::string method, std::string target, Headers headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  parse::split_target(r);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options) {
  ParsedRequest out;
  parse::HeadRoom room;
  parse::RequestParser parser = parse::make_parser(room);
  parse::configure(parser, options);
  parser.eager(false);
  beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  auto refused = [&](int status, std::string_view detail) {
    out.outcome = ParsedRequest::Outcome::refused;
    out.status = status;
    out.detail = std::string(detail);
    return out;
  };
  auto failed = [&](const beast::error_code& error) {
    auto [status, detail] = parse::parse_refusal(error);
    return status == 0 ? out : refused(status, detail);  // 0: incomplete
  };
  if (ec) return failed(ec);
  if (!parser.is_header_done()) return out;
  if (std::string_view problem = parse::head_problem(parser); !problem.empty())
    return refused(400, problem);
  std::size_t total = used;
  while (!parser.is_done()) {
    std::string_view rest = bytes.substr(total);
    if (rest.empty()) return out;
    parser.eager(true);
    used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec) return failed(ec);
    if (used == 0) return out;
    total += used;
  }
  parse::RequestMessage msg = parser.release();
  parse::to_request(msg, out.request);
  out.outcome = ParsedRequest::Outcome::request;
  out.consumed = total;
  return out;
}

}  // namespace kivo::web
