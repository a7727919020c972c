#include "platform/web/parse.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace kivo::web {

namespace {
namespace beast = boost::beast;
namespace asio = boost::asio;
namespace http = beast::http;
}  // namespace

namespace parse {

namespace {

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

std::string_view head_problem(const http::request_parser<http::string_body>& parser) {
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

Request to_request(http::request<http::string_body>& msg, bool body) {
  Request req = make_request(std::string(msg.method_string()), std::string(msg.target()), {},
                             body ? std::move(msg.body()) : std::string());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
  return req;
}

void configure(http::request_parser<http::string_body>& parser, const ServerOptions& options) {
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

ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options) {
  ParsedRequest out;
  http::request_parser<http::string_body> parser;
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
  http::request<http::string_body> msg = parser.release();
  out.request = parse::to_request(msg);
  out.outcome = ParsedRequest::Outcome::request;
  out.consumed = total;
  return out;
}

}  // namespace kivo::web
