#include "guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessary::bridge::connector {

std::optional<std::string> check_target(const Url& url) {
  if (url.scheme != "https") return kOnlyHttps;
  std::string host = url.host.value_or("");
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".internal") ||
      url.host_kind == HostKind::Ipv4 || url.host_kind == HostKind::Ipv6)
    return kHostRefused;
  return std::nullopt;
}

namespace {

bool public_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8)       // "this network", unspecified
           || in(0x0A000000, 8)    // 10/8
           || in(0x64400000, 10)   // 100.64/10, shared address space
           || in(0x7F000000, 8)    // loopback
           || in(0xA9FE0000, 16)   // link-local
           || in(0xAC100000, 12)   // 172.16/12
           || in(0xC0A80000, 16)   // 192.168/16
           || in(0xE0000000, 4)    // multicast
           || in(0xF0000000, 4));  // reserved, broadcast
}

bool public_v6(const std::uint8_t* b) {
  static constexpr std::uint8_t zeros[16] = {};
  if (std::memcmp(b, zeros, 16) == 0) return false;                          // ::
  if (std::memcmp(b, zeros, 15) == 0 && b[15] == 1) return false;            // ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                   // fe80::/10
  if (b[0] == 0xFF) return false;                                            // multicast
  auto v4 = [b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) return public_v4(v4());               // ::ffff:a.b.c.d
  if (std::memcmp(b, zeros, 12) == 0) return public_v4(v4());                // ::a.b.c.d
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
