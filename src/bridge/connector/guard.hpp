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

// True when the address is one a public service can have: not loopback,
// private (RFC 1918), shared (100.64/10), link-local, unique-local, multicast,
// unspecified, "this network", reserved or broadcast, and not one of those
// wrapped in an IPv4-mapped or IPv4-compatible IPv6 address.
bool is_public_address(const sockaddr* address);

}  // namespace tessary::bridge::connector
