// tessary-identity-service: the identity service for development and tests. It
// speaks the Identity Toolkit v1 and Secure Token REST calls the app and the site
// make (sign-up, password sign-in, password-reset mail and confirmation, token
// refresh), checks the API key on every call, signs RS256 identity tokens and
// publishes their keys at /jwks.json. Accounts live in DATA/accounts.sqlite;
// reset mails are written as files to an outbox folder instead of being sent.
//
// Options (also printed by --help):
//   --data DIR, --api-key KEY         required
//   --listen HOST:PORT                default 127.0.0.1:8792; plain HTTP on loopback only
//   --cert FILE --key FILE            HTTPS
//   --signing-key FILE                default DIR/signing-key.pem, made at first start (0600)
//   --outbox DIR                      default DIR/outbox
//   --issuer, --audience              the tokens' iss and aud
//   --token-lifetime SECONDS          default 3600
//   --action-url URL                  the page reset mails link to
//   --account-attempts N, --address-attempts N, --attempt-window SECONDS
//                                     failed sign-ins allowed per account / client address
//   --reveal-unknown-emails           EMAIL_NOT_FOUND / INVALID_PASSWORD instead of
//                                     INVALID_LOGIN_CREDENTIALS
//   --max-body BYTES                  larger bodies get 413
// The first line on standard output names the address it listens on.

#include "options.hpp"
#include "service.hpp"
#include "signing_key.hpp"

#include "common/http.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace tessary::identity_service;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    const bool help = argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
    std::fprintf(help ? stdout : stderr, "%s\n", options.error().c_str());
    return help ? 0 : 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "cannot initialise libsodium\n");
    return 1;
  }

  // Everything the service writes (database, key, mails) is for its user alone.
  ::umask(077);
  std::error_code ec;
  fs::create_directories(options->data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", options->data_dir.c_str(), ec.message().c_str());
    return 1;
  }
  const fs::path data(options->data_dir);

  auto store = Store::open((data / "accounts.sqlite").string());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  auto outbox = Outbox::open(options->outbox.value_or((data / "outbox").string()));
  if (!outbox) {
    std::fprintf(stderr, "%s\n", outbox.error().c_str());
    return 1;
  }
  auto key = options->signing_key ? load_signing_key(*options->signing_key, false)
                                  : load_signing_key((data / "signing-key.pem").string(), true);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }

  ServiceConfig config;
  config.api_key = options->api_key;
  config.issuer = options->issuer;
  config.audience = options->audience;
  config.token_lifetime = options->token_lifetime;
  config.action_url = options->action_url;
  config.reveal_unknown_emails = options->reveal_unknown_emails;
  config.limits = Limits{options->account_attempts, options->address_attempts, options->attempt_window};

  auto bound = tessary::server_common::bind_server(options->server);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  IdentityService service(std::move(config), **store, std::move(*outbox), std::move(*key), [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
  service.install(*bound->server);

  std::printf("tessary-identity-service listening on %s\n", bound->base_url().c_str());
  std::fflush(stdout);
  return tessary::server_common::serve_until_signal(*bound->server) ? 0 : 1;
}
