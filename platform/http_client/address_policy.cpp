#include "platform/http_client/address_policy.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace kivo::http {
namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

constexpr std::array<V4Range, 10> REFUSED_V4 = {{
    {v4(0, 0, 0, 0), 8},       // "this network", includes unspecified
    {v4(10, 0, 0, 0), 8},      // private
    {v4(100, 64, 0, 0), 10},   // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(169, 254, 0, 0), 16},  // link-local (cloud metadata lives here)
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 0, 0, 0), 24},    // IETF protocol assignments
    {v4(192, 168, 0, 0), 16},  // private
    {v4(198, 18, 0, 0), 15},   // benchmarking
    {v4(224, 0, 0, 0), 3},     // multicast, reserved and broadcast (224/4 + 240/4)
}};

bool v4_refused(std::uint32_t addr) {
  for (const auto& r : REFUSED_V4) {
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - r.prefix);
    if ((addr & mask) == (r.base & mask)) return true;
  }
  return false;
}

std::uint32_t v4_from_bytes(const unsigned char* b) { return v4(b[0], b[1], b[2], b[3]); }

bool starts_with(const unsigned char* b, std::initializer_list<unsigned char> prefix) {
  std::size_t i = 0;
  for (const unsigned char byte : prefix)
    if (b[i++] != byte) return false;
  return true;
}

bool v6_refused(const unsigned char* b) {
  // Prefixes that reach the IPv4 address they embed count as that address: IPv4-mapped
  // (::ffff:a.b.c.d), SIIT (::ffff:0:a.b.c.d), NAT64 (64:ff9b::/96, and the local-use
  // 64:ff9b:1::/48 with the address last) and 6to4 (2002::/16).
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
      starts_with(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with(b, {0, 0x64, 0xff, 0x9b, 0, 1}))
    return v4_refused(v4_from_bytes(b + 12));
  if (starts_with(b, {0x20, 0x02})) return v4_refused(v4_from_bytes(b + 2));
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return true;  // ::, ::1, ::a.b.c.d
  if ((b[0] & 0xfe) == 0xfc) return true;                                 // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                 // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 old site-local
  if (b[0] == 0xff) return true;                           // multicast
  return false;
}

}  // namespace

bool address_allowed(AddressPolicy policy, std::string_view ip) {
  if (policy == AddressPolicy::any) return true;
  const std::string text(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return !v4_refused(v4_from_bytes(buf));
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return !v6_refused(buf);
  return false;  // scoped or unparsable text: fail closed
}

}  // namespace kivo::http
