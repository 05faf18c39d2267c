#include "guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/ascii.hpp"

namespace tessary::bridge::connector {

std::optional<std::string> check_target(const Url& url) {
  if (url.scheme != "https") return kOnlyHttps;
  const std::string host = platform::ascii_lower(url.host.value_or(""));
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".internal") ||
      url.host_kind == HostKind::Ipv4 || url.host_kind == HostKind::Ipv6)
    return kHostRefused;
  return std::nullopt;
}

namespace {

// A prefix of an address family's registry: the leading `bits` of `net`.
struct V4Range {
  std::uint32_t net;
  int bits;
};

// Every IPv4 range that the IANA special-purpose address registry marks as not
// globally reachable (or reachable only through a deprecated relay), multicast,
// and the reserved block with the broadcast address.
constexpr V4Range kNotPublicV4[] = {
    {0x00000000, 8},   // 0.0.0.0/8 "this network", unspecified
    {0x0A000000, 8},   // 10.0.0.0/8 private
    {0x64400000, 10},  // 100.64.0.0/10 shared address space
    {0x7F000000, 8},   // 127.0.0.0/8 loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
    {0xAC100000, 12},  // 172.16.0.0/12 private
    {0xC0000000, 24},  // 192.0.0.0/24 protocol assignments (two anycast addresses below are public)
    {0xC0000200, 24},  // 192.0.2.0/24 documentation
    {0xC0586300, 24},  // 192.88.99.0/24 deprecated 6to4 relay anycast
    {0xC0A80000, 16},  // 192.168.0.0/16 private
    {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
    {0xC6336400, 24},  // 198.51.100.0/24 documentation
    {0xCB007100, 24},  // 203.0.113.0/24 documentation
    {0xE0000000, 4},   // 224.0.0.0/4 multicast
    {0xF0000000, 4},   // 240.0.0.0/4 reserved, 255.255.255.255 broadcast
};

// Inside 192.0.0.0/24, the registry marks these as globally reachable.
constexpr std::uint32_t kPublicV4Exceptions[] = {
    0xC0000009,  // 192.0.0.9 port control protocol anycast
    0xC000000A,  // 192.0.0.10 traversal using relays around NAT anycast
};

bool public_v4(std::uint32_t a) {
  for (std::uint32_t exception : kPublicV4Exceptions)
    if (a == exception) return true;
  for (const auto& r : kNotPublicV4)
    if ((a >> (32 - r.bits)) == (r.net >> (32 - r.bits))) return false;
  return true;
}

struct V6Range {
  std::uint8_t net[16];
  int bits;
};

bool in_v6(const std::uint8_t* b, const V6Range& r) {
  int whole = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(b, r.net, static_cast<std::size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (b[whole] & mask) == (r.net[whole] & mask);
}

// The IPv6 ranges that the IANA special-purpose address registry marks as not
// globally reachable, the deprecated site-local block, multicast and Teredo
// (whose IPv4 address is hidden). The forms that carry an IPv4 address are judged
// by that address instead (below).
constexpr V6Range kNotPublicV6[] = {
    {{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48},  // 64:ff9b:1::/48 local-use translation
    {{0x01, 0x00}, 64},                          // 100::/64 discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},     // 100:0:0:1::/64 dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},              // 2001::/23 protocol assignments (Teredo included)
    {{0x20, 0x01, 0x0D, 0xB8}, 32},              // 2001:db8::/32 documentation
    {{0x3F, 0xFF, 0x00}, 20},                    // 3fff::/20 documentation
    {{0x5F, 0x00}, 16},                          // 5f00::/16 segment routing
    {{0xFC}, 7},                                 // fc00::/7 unique-local
    {{0xFE, 0x80}, 10},                          // fe80::/10 link-local
    {{0xFE, 0xC0}, 10},                          // fec0::/10 site-local (deprecated)
    {{0xFF}, 8},                                 // ff00::/8 multicast
};

// Inside 2001::/23, the registry marks these as globally reachable.
constexpr V6Range kPublicV6Exceptions[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // 2001:1::1 PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // 2001:1::2 TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128},  // 2001:1::3 DNS-SD SRP anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // 2001:3::/32 AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // 2001:4:112::/48 AS112
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // 2001:20::/28 ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // 2001:30::/28 drone identifiers
};

// The IPv6 forms that carry an IPv4 address, with where it sits.
struct V4Carrier {
  V6Range prefix;
  int offset;  // of the IPv4 address's first byte
};

constexpr V4Carrier kV4Carriers[] = {
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96}, 12},        // ::ffff:a.b.c.d mapped
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96}, 12},        // ::ffff:0:a.b.c.d translated
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96}, 12},              // ::a.b.c.d compatible
    {{{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96}, 12},  // 64:ff9b::a.b.c.d NAT64
    {{{0x20, 0x02}, 16}, 2},                                       // 2002:aabb:ccdd::/48 6to4
};

std::uint32_t v4_at(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool public_v6(const std::uint8_t* b) {
  static constexpr std::uint8_t zeros[16] = {};
  if (std::memcmp(b, zeros, 15) == 0 && b[15] <= 1) return false;  // :: and ::1
  for (const auto& carrier : kV4Carriers)
    if (in_v6(b, carrier.prefix)) return public_v4(v4_at(b + carrier.offset));
  for (const auto& r : kPublicV6Exceptions)
    if (in_v6(b, r)) return true;
  for (const auto& r : kNotPublicV6)
    if (in_v6(b, r)) return false;
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return public_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return public_v6(in6->sin6_addr.s6_addr);
  }
  return false;
}

}  // namespace tessary::bridge::connector
