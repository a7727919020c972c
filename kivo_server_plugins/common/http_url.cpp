/*
 * Checks caller-given URLs and turns them into short texts for logs and errors. check_http_url
 * throws at the first rule a URL breaks; when the form is wrong, its message shows the URL through
 * url_for_error, which shortens it and has url_for_log drop the query, fragment and user info.
 * http_url_schema puts the length limit and a host pattern into schema keywords, and ipv4_literal
 * reads a lone host text. None of them keeps state.
 */
#include "kivo_server_plugins/common/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "platform/record/types.h"

namespace kivo::common::callback {

std::optional<std::string> ipv4_literal(std::string_view host) {
  // The resolver's own reading. inet_aton also takes anything after a blank, which a host
  // never holds.
  if (host.empty() ||
      host.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string_view::npos)
    return std::nullopt;
  in_addr address{};
  // The copy supplies the terminating NUL that a string_view lacks. Missing bytes are zero-filled
  // before the last part: "1.2.3" becomes 1.2.0.3.
  if (::inet_aton(std::string(host).c_str(), &address) == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET, &address, text, sizeof text));
}

std::string url_for_log(std::string_view url) {
  // Cutting here first keeps a '/' or '@' inside the query from being taken for part of the
  // authority.
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = s.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto host_start = scheme_end + 3;
    const auto path_start = s.find('/', host_start);
    const auto authority =
        s.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                  : path_start - host_start);
    // The last '@' ends the user info, even if a raw '@' stands within it. For https with user
    // info "u:pw", host_start is 8 and at is 4, so copying resumes at index 13.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos)
      return std::string(s.substr(0, host_start)) + std::string(s.substr(host_start + at + 1));
  }
  return std::string(s);
}

std::string url_for_error(std::string_view url) {
  std::string shown = url_for_log(url.substr(0, 200));
  if (url.size() > 200) shown += "...";
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and all turn
  // into '?'.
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
  // The absolute-URI grammar has no fragment, so a URL with a '#' part fails to parse and is
  // refused.
  const auto parsed = boost::urls::parse_absolute_uri(url);
  std::string scheme = parsed ? std::string(parsed->scheme()) : std::string();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // !parsed comes first so that a failed parse is never dereferenced. An http URL with just a port
  // after the slashes has an authority but an empty host, hence the last test.
  if (!parsed || (scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty())
    throw kivo::record::ValueError(name +
                                   " must be an absolute http or https URL: " + url_for_error(url));
}

}  // namespace kivo::common::callback
