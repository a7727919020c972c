#pragma once

#include <string_view>

namespace kivo::http {

// Which peer addresses a request may connect to.
enum class AddressPolicy {
  any,
  // Refuses loopback, private, unique-local, link-local, CGNAT, unspecified,
  // multicast, broadcast and reserved addresses (IPv6 forms that embed an IPv4 address as
  // that address).
  refuse_private,
};

// True when `ip` (numeric IPv4 or IPv6 text) may be connected to under `policy`.
// Text that is not a numeric address is refused under refuse_private.
bool address_allowed(AddressPolicy policy, std::string_view ip);

}  // namespace kivo::http
