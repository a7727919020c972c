#include "kivo_server_plugins/common/http_url.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <boost/url/parse.hpp>

#include "platform/record/types.h"

namespace kivo::common::callback {

namespace {

// One part of an IPv4 literal as strtoul with base 0 reads it; nothing past 0xffffffff.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  int base = 10;
  if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> ipv4_literal(std::string_view host) {
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const auto part =
        ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Every part but the last is one byte; the last fills the bytes left.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address = address << 8 | parts[i];
  }
  const int last_bits = 8 * static_cast<int>(5 - parts.size());
  if (parts.back() >> last_bits != 0) return std::nullopt;
  address = address << last_bits | parts.back();
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
         std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

std::string url_for_log(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = s.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto host_start = scheme_end + 3;
    const auto path_start = s.find('/', host_start);
    const auto authority =
        s.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                  : path_start - host_start);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos)
      return std::string(s.substr(0, host_start)) + std::string(s.substr(host_start + at + 1));
  }
  return std::string(s);
}

std::string url_for_error(std::string_view url) {
  std::string shown = url_for_log(url.substr(0, 200));
  if (url.size() > 200) shown += "...";
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

kivo::record::Constraints http_url_schema() {
  kivo::record::Constraints c;
  c.annotations = {{"format", "uri"},
                   {"pattern", "^https?://[^/?#:@\\s]"},
                   {"maxLength", MAX_CALLBACK_URL_LENGTH},
                   {"description", "An absolute http or https URL with a host"}};
  return c;
}

void check_http_url(std::string_view url, std::string_view what) {
  const std::string name(what);
  if (url.size() > MAX_CALLBACK_URL_LENGTH)
    throw kivo::record::ValueError(name + " is longer than " +
                                   std::to_string(MAX_CALLBACK_URL_LENGTH) + " characters");
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw kivo::record::ValueError(name + " holds a control character");
  const auto parsed = boost::urls::parse_absolute_uri(url);
  std::string scheme = parsed ? std::string(parsed->scheme()) : std::string();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!parsed || (scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty())
    throw kivo::record::ValueError(name +
                                   " must be an absolute http or https URL: " + url_for_error(url));
}

}  // namespace kivo::common::callback
