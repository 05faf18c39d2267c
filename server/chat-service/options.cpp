/*
 * Turns the command line into Options, refusing unknown flags, flags without a value and listen
 * addresses off the loopback interface. parse_listen splits HOST:PORT, taking a bracketed IPv6
 * host, and writes host and port into the options only after both pass their checks.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>
#include "text.hpp"

namespace tessary::chat_service {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

std::expected<void, std::string> parse_listen(std::string_view text, Options& options) {
  std::string host;
  std::string_view port_text;
  // Brackets let an IPv6 host contain colons: "[::1]:8080" gives host ::1 and port 8080.
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(cat("bad --listen value \"", text, "\""));
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates host from port, so "localhost:0" gives host localhost and port 0.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(cat("bad --listen value \"", text, "\" (HOST:PORT)"));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // All of the port text must parse, and the value must lie in 0..65535. An empty port, "-1" and
  // "80x" are refused.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return std::unexpected(cat("bad port in --listen \"", text, "\""));
  if (!is_loopback_host(host))
    return std::unexpected(cat("--listen accepts loopback addresses only, not \"", host, "\""));
  options.host = host;
  options.port = port;
  return {};
}

}  // namespace

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") return std::unexpected(std::string(usage_text));
    // Every known flag takes exactly one value, so an unknown flag is refused before any value is
    // consumed.
    if (flag != "--listen" && flag != "--script" && flag != "--upstream" && flag != "--key" && flag != "--model" &&
        flag != "--cloud-keys")
      return std::unexpected(cat("unknown option \"", flag, "\"\n", usage_text));
    if (i + 1 >= argc) return std::unexpected(cat(flag, " needs a value\n", usage_text));
    // --listen, --script, --upstream and --cloud-keys keep the last value given, while --model and
    // --key collect one entry per use.
    std::string value = argv[++i];
    if (flag == "--listen") {
      if (auto ok = parse_listen(value, options); !ok) return std::unexpected(ok.error());
    } else if (flag == "--script") {
      options.script = value;
    } else if (flag == "--upstream") {
      options.upstream = value;
    } else if (flag == "--model") {
      if (value.empty()) return std::unexpected(std::string("--model needs a non-empty value"));
      options.models.push_back(value);
    } else if (flag == "--cloud-keys") {
      options.cloud_keys = value;
    } else {
      // Only --key reaches this branch, every other accepted flag having been matched above.
      if (value.empty()) return std::unexpected(std::string("--key needs a non-empty value"));
      options.keys.push_back(value);
    }
  }
  return options;
}

}  // namespace tessary::chat_service
