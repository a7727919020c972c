#pragma once
// Which browser pages may call an endpoint and under which host names it may be reached: the
// check against DNS rebinding, where a page's own name is made to point at this server and the
// browser sends that name as both Origin and Host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/request.h"

namespace kivo::mcp {

// "scheme://host[:port]" lower-cased, the default port of http and https left out; nothing
// unless `text` is exactly of that form (no path, user, query or fragment).
std::optional<std::string> normalize_origin(std::string_view text);

struct OriginPolicy {
  // Accepted origins, normalised: the public URL's origin and the configured ones.
  std::vector<std::string> allowed_origins;
  // Host names (no port) accepted beside the loopback ones while `loopback_only`.
  std::vector<std::string> allowed_hosts;
  // The server listens on loopback addresses only: a Host header naming anything else came
  // through a rebound name.
  bool loopback_only = false;

  // The policy of a server whose public URL is `public_url` (may be ""), that accepts the
  // origins in `extra_origins` and listens on `listen_address` ("" when unknown). Throws
  // std::invalid_argument naming the first extra origin that is not scheme://host[:port].
  static OriginPolicy make(std::string_view public_url,
                           const std::vector<std::string>& extra_origins,
                           std::string_view listen_address);

  // An Origin is accepted when absent, listed, or a loopback origin on a request that came from
  // a loopback address; while `loopback_only`, the Host (when sent) must name a loopback host
  // or one of `allowed_hosts`.
  bool allows(const web::Request& request) const;
};

// "a, b" → {"a", "b"}, blanks around each item dropped, empty items skipped.
std::vector<std::string> split_origin_list(std::string_view text);

}  // namespace kivo::mcp
