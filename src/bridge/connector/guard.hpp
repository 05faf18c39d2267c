#pragma once
// What the connector proxy lets a request reach: HTTPS only, a host name that
// does not name a local or private service, and a connection to a public
// address. The first two look at the URL's text; the last looks at the address
// the socket is actually opened to, so a public name that resolves to a
// private address (or changes its answer between a check and the connection)
// is caught as well.
#include <optional>
#include <string>

#include "url.hpp"

struct sockaddr;

namespace tessary::bridge::connector {

inline constexpr const char* kOnlyHttps = "solo https";
inline constexpr const char* kHostRefused = "host non consentito: i connettori parlano solo con servizi pubblici";

// The scheme check and then the host-name check; nullopt when both pass,
// otherwise the refusal text.
std::optional<std::string> check_target(const Url& url);

// True when the address is one a public service can have: not in any range that
// the IANA IPv4 and IPv6 special-purpose address registries mark as not globally
// reachable (loopback, private, shared, link-local, unique-local, documentation,
// benchmarking, protocol assignments, ...), not multicast, reserved, broadcast or
// site-local. An IPv6 address that carries an IPv4 address (mapped, translated,
// compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by that IPv4 address.
bool is_public_address(const sockaddr* address);

}  // namespace tessary::bridge::connector
