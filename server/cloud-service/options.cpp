/*
 * Turns the command line into Options. Each argument is first offered to take_server_flag; every
 * flag it does not take is one of this service's own and takes the next argument as its value.
 * Numeric flags go through number(). After the loop the required flags are checked and derived
 * settings are filled in. --help and every error come back as the unexpected text, which main
 * prints to stderr before exiting with status 2.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tessary::cloud_service {

const char* const usage_text =
    "usage: tessary-cloud-service --data DIR --jwks-url URL --issuer ISS --audience AUD\n"
    "         [--identity-base URL] [--secure-token-base URL] [--api-key KEY]\n"
    "         [--database postgresql://...] [--listen HOST:PORT] [--cert FILE --key FILE]\n"
    "         [--ca-file FILE] [--max-body BYTES] [--threads N]\n"
    "  --data DIR            the service's data folder (SQLite file DIR/cloud.sqlite)\n"
    "  --database URL        PostgreSQL instead of SQLite, for several instances\n"
    "  --listen HOST:PORT    default 127.0.0.1:8793; plain HTTP on loopback only\n"
    "  --cert, --key         serve HTTPS with this certificate and key\n"
    "  --jwks-url URL        the identity service's published keys\n"
    "  --issuer, --audience  what identity tokens must name\n"
    "  --ca-file FILE        trust this CA for the identity service's https address\n"
    "  --identity-base URL   Identity Toolkit base the site signs users in with\n"
    "  --secure-token-base URL  Secure Token base (default: the identity base)\n"
    "  --api-key KEY         the identity service's web API key (or TESSARY_IDENTITY_API_KEY)\n";

namespace {

// Accepts only a whole positive decimal. "12abc" fails on the trailing text, "0" and "-3" fail the
// sign check, and a value too large for long fails with from_chars's range error.
std::expected<long, std::string> number(std::string_view flag, const std::string& value) {
  long v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc{} || end != value.data() + value.size() || v <= 0)
    return std::unexpected(std::string(flag) + " needs a positive number");
  return v;
}

}  // namespace

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  // Defaults are set before the loop so flags can override them: port 8793 and a body limit of 32
  // << 20 = 33554432 bytes.
  o.server.port = 8793;
  o.server.max_body = 32u << 20;
  // The environment key is read before the flags, so an --api-key on the command line wins.
  if (const char* key = std::getenv("TESSARY_IDENTITY_API_KEY")) o.api_key = key;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") return std::unexpected(std::string(usage_text));
    // take_server_flag returns an error, true when it handled the flag, or false to fall through
    // to the flags below.
    auto shared = server_common::take_server_flag(argc, argv, i, o.server);
    if (!shared) return std::unexpected(shared.error());
    if (*shared) continue;
    // Every remaining flag needs a value. A flag at the end of argv is refused rather than reading
    // past argc.
    if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value\n" + usage_text);
    // The value is consumed here, so the loop's ++i moves on to the next flag.
    std::string value = argv[++i];
    if (flag == "--data")
      o.data_dir = value;
    else if (flag == "--database")
      o.database = value;
    else if (flag == "--jwks-url")
      o.jwks_url = value;
    else if (flag == "--issuer")
      o.issuer = value;
    else if (flag == "--audience")
      o.audience = value;
    else if (flag == "--ca-file")
      o.ca_file = value;
    else if (flag == "--identity-base")
      o.identity_base = value;
    else if (flag == "--secure-token-base")
      o.secure_token_base = value;
    else if (flag == "--api-key")
      o.api_key = value;
    else if (flag == "--max-body") {
      auto n = number(flag, value);
      if (!n) return std::unexpected(n.error());
      o.server.max_body = static_cast<std::size_t>(*n);
    } else if (flag == "--threads") {
      auto n = number(flag, value);
      if (!n) return std::unexpected(n.error());
      o.server.threads = static_cast<int>(*n);
    } else {
      return std::unexpected("unknown option \"" + std::string(flag) + "\"\n" + usage_text);
    }
  }
  // One storage choice is required. When both are given, main uses the database and ignores the
  // data folder.
  if (o.data_dir.empty() && !o.database)
    return std::unexpected(std::string("--data or --database is required\n") + usage_text);
  if (o.jwks_url.empty() || o.issuer.empty() || o.audience.empty())
    return std::unexpected(std::string("--jwks-url, --issuer and --audience are required\n") + usage_text);
  // An unset secure token base falls back to the identity base, which may itself be empty.
  if (o.secure_token_base.empty()) o.secure_token_base = o.identity_base;
  // Cookies get the Secure attribute exactly when a certificate was given, which is when the
  // server speaks HTTPS.
  o.secure_cookies = o.server.cert_file.has_value();
  return o;
}

}  // namespace tessary::cloud_service
