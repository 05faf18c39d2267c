#pragma once
// A URL parser that follows the WHATWG URL standard: the same input gives the
// same scheme, host, port and path a browser would see. The connector proxy
// vets hosts on this parse, so it has to agree with what the HTTP client is
// then told to reach (the client is handed `href_for_request()`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::bridge::connector {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;
  std::string username;             // percent-encoded, as serialised
  std::string password;             // percent-encoded, as serialised
  std::optional<std::string> host;  // serialised: IPv6 in brackets, domains in ASCII
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // null when absent or the scheme's default
  bool opaque_path = false;
  std::string opaque;             // the path when `opaque_path`
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  std::string pathname() const;
  // The whole URL, serialised.
  std::string href() const;
  // The URL without user information and fragment: what goes on the wire and
  // what error texts quote.
  std::string href_without_credentials() const;
  // The scheme's default port when `port` is null.
  std::optional<std::uint16_t> effective_port() const;
};

// The parser's failures carry the texts the connector proxy shows:
// "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// The host parser on its own (the special-scheme form), used by tests of the
// IDNA step.
std::expected<std::string, std::string> parse_domain_host(std::string_view input);

// Percent-decoding of a userinfo component (bytes that are not part of a valid
// %XX escape stay as they are).
std::string percent_decode(std::string_view input);

}  // namespace tessary::bridge::connector
