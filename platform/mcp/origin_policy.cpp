#include "platform/mcp/origin_policy.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "platform/codec/codec.h"

namespace kivo::mcp {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

struct OriginAuthority {
  std::string host;  // lower-cased; IPv6 in brackets
  std::string port;  // digits or ""
};

// "host[:port]" with a reg-name, IPv4 or bracketed IPv6 host.
std::optional<OriginAuthority> parse_authority(std::string_view text) {
  OriginAuthority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    out.host = codec::ascii_lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
        return std::nullopt;
    }
    out.host = codec::ascii_lower(host);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if (std::stoul(std::string(rest)) > 65535) return std::nullopt;
    out.port = std::string(rest);
  }
  return out;
}

std::optional<std::string> origin_from(std::string_view scheme, std::string_view authority) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
    return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  std::optional<OriginAuthority> parsed = parse_authority(authority);
  if (!parsed) return std::nullopt;
  std::string s = codec::ascii_lower(scheme);
  std::string out = s + "://" + parsed->host;
  bool default_port =
      (s == "http" && parsed->port == "80") || (s == "https" && parsed->port == "443");
  if (!parsed->port.empty() && !default_port) out += ":" + parsed->port;
  return out;
}

// The host name of a Host header or of an origin's authority, without its port.
std::optional<std::string> host_name(std::string_view authority) {
  std::optional<OriginAuthority> parsed = parse_authority(trim_blanks(authority));
  if (!parsed) return std::nullopt;
  return parsed->host;
}

bool is_loopback_address(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  return address.is_loopback();
}

// The origin of a URL (its scheme, host and port); nothing when it has no host.
std::optional<std::string> origin_of_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return origin_from(url.substr(0, sep), authority);
}

// Whether a host name (no port; IPv6 in brackets or bare) is "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host) {
  std::string h = codec::ascii_lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return is_loopback_address(h);
}

// Whether the address (or name) a server binds to accepts loopback connections only.
bool is_loopback_listen_address(std::string_view address) {
  return codec::ascii_lower(address) == "localhost" || is_loopback_address(address);
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return origin_from(text.substr(0, sep), authority);
}

std::vector<std::string> split_origin_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim_blanks(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

OriginPolicy OriginPolicy::make(std::string_view public_url,
                                const std::vector<std::string>& extra_origins,
                                std::string_view listen_address) {
  OriginPolicy policy;
  if (std::optional<std::string> origin = origin_of_url(public_url)) {
    policy.allowed_origins.push_back(*origin);
    std::string_view authority = std::string_view(*origin).substr(origin->find("://") + 3);
    if (std::optional<std::string> host = host_name(authority))
      policy.allowed_hosts.push_back(*host);
  }
  for (const std::string& text : extra_origins) {
    std::optional<std::string> origin = normalize_origin(text);
    if (!origin) throw std::invalid_argument("\"" + text + "\" is not scheme://host[:port]");
    policy.allowed_origins.push_back(*origin);
  }
  policy.loopback_only = !listen_address.empty() && is_loopback_listen_address(listen_address);
  return policy;
}

bool OriginPolicy::allows(const web::Request& request) const {
  if (loopback_only) {
    if (std::optional<std::string> host = request.header("host")) {
      std::optional<std::string> name = host_name(*host);
      if (!name ||
          (!is_loopback_host(*name) &&
           std::find(allowed_hosts.begin(), allowed_hosts.end(), *name) == allowed_hosts.end()))
        return false;
    }
  }
  std::optional<std::string> sent = request.header("origin");
  if (!sent) return true;
  std::optional<std::string> origin = normalize_origin(trim_blanks(*sent));
  if (!origin) return false;
  if (std::find(allowed_origins.begin(), allowed_origins.end(), *origin) != allowed_origins.end())
    return true;
  std::optional<std::string> name =
      host_name(std::string_view(*origin).substr(origin->find("://") + 3));
  return name && is_loopback_host(*name) && is_loopback_address(request.remote_address);
}

}  // namespace kivo::mcp
