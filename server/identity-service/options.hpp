#pragma once
// Command line of the identity service: where it listens, where it keeps its
// data, the API key every call must carry, the token settings and the limits on
// failed sign-ins. Nothing secret has a built-in value.

#include "common/http.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tessary::identity_service {

struct Options {
  // --listen (default 127.0.0.1:8792; port 0: any free port, the chosen one is
  // printed), --cert, --key and the body limit.
  server_common::ServerOptions server = [] {
    server_common::ServerOptions s;
    s.port = 8792;
    s.max_body = 64 * 1024;
    return s;
  }();
  std::string data_dir;                    // accounts database, signing key, outbox
  std::string api_key;                     // the "key" query parameter every call must carry
  std::optional<std::string> signing_key;  // PEM RSA private key; none: <data>/signing-key.pem
  std::optional<std::string> outbox;       // where reset mails go; none: <data>/outbox
  std::string issuer = "http://127.0.0.1:8792";
  std::string audience = "tessary-local";
  std::int64_t token_lifetime = 3600;                      // seconds an identity token lives
  std::string action_url = "http://127.0.0.1:8793/reset";  // page a reset mail links to
  int account_attempts = 5;                                // failed sign-ins per account within the window
  int address_attempts = 50;                               // failed sign-ins per client address within the window
  std::int64_t attempt_window = 900;                       // seconds
  bool reveal_unknown_emails = false;                      // EMAIL_NOT_FOUND / INVALID_PASSWORD instead of one code
};

// REQUIRES: argv as given to main. Returns the options, or the text to print
// before exiting with a usage error (the help text for --help).
std::expected<Options, std::string> parse_options(int argc, char** argv);

inline constexpr const char* usage_text =
    "usage: tessary-identity-service --data DIR --api-key KEY [options]\n"
    "Serves the Identity Toolkit v1 and Secure Token calls the app and the site make:\n"
    "  POST /v1/accounts:signUp, :signInWithPassword, :sendOobCode (PASSWORD_RESET), :resetPassword,\n"
    "  POST /v1/token (grant_type=refresh_token, form or JSON), each with ?key=KEY;\n"
    "  GET /jwks.json, the public keys of the identity tokens (no key needed).\n"
    "  --listen HOST:PORT        address to serve on (default 127.0.0.1:8792; port 0 picks a free one);\n"
    "                            plain HTTP only on loopback\n"
    "  --data DIR                data folder: accounts.sqlite, signing-key.pem, outbox/ (created)\n"
    "  --api-key KEY             the API key every call must carry as ?key=\n"
    "  --signing-key FILE        RSA private key (PEM) for the tokens; default DIR/signing-key.pem,\n"
    "                            generated at first start with mode 0600\n"
    "  --outbox DIR              folder that receives one file per reset mail (default DIR/outbox)\n"
    "  --cert FILE --key FILE    serve HTTPS with this certificate chain and private key\n"
    "  --issuer TEXT             \"iss\" of the identity tokens (default http://127.0.0.1:8792)\n"
    "  --audience TEXT           \"aud\" of the identity tokens (default tessary-local)\n"
    "  --token-lifetime SECONDS  lifetime of an identity token (default 3600)\n"
    "  --action-url URL          page a reset mail links to, with ?mode=resetPassword&oobCode=...\n"
    "                            (default http://127.0.0.1:8793/reset)\n"
    "  --account-attempts N      failed sign-ins allowed per account within the window (default 5)\n"
    "  --address-attempts N      failed sign-ins allowed per client address within the window (default 50)\n"
    "  --attempt-window SECONDS  window of those counts (default 900)\n"
    "  --reveal-unknown-emails   answer EMAIL_NOT_FOUND / INVALID_PASSWORD and refuse resets of unknown\n"
    "                            addresses, instead of INVALID_LOGIN_CREDENTIALS and a silent reset\n"
    "  --max-body BYTES          largest request body (default 65536); larger ones get 413\n";

}  // namespace tessary::identity_service
