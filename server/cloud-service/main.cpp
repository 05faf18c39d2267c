// tessary-cloud-service: the maker's cloud service for development, tests and small
// deployments. It keeps each account's chats, makes backend keys, queues dispatch
// tasks, links the app to a browser sign-in, and serves the small site where users
// sign up, sign in, reset their password and approve a device link. Identity tokens
// are verified against the identity service's JWKS. Storage is SQLite in the data
// folder, or PostgreSQL (--database) when several instances share it.
// The first line on standard output names the address it listens on.

#include "api.hpp"
#include "options.hpp"
#include "site.hpp"
#include "store.hpp"
#include "verifier.hpp"

#include "common/http.hpp"

#include <sodium.h>

#include <cstdio>
#include <filesystem>

using namespace tessary::cloud_service;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "cannot start libsodium\n");
    return 1;
  }
  std::string where;
  if (options->database) {
    where = *options->database;
  } else {
    std::error_code ec;
    fs::create_directories(options->data_dir, ec);
    fs::permissions(options->data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    where = (fs::path(options->data_dir) / "cloud.sqlite").string();
  }
  auto store = open_store(where);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  if (auto purged = (*store)->purge(system_seconds()); !purged)
    std::fprintf(stderr, "cloud-service: %s\n", purged.error().c_str());

  JwksVerifier verifier({options->jwks_url, options->issuer, options->audience, options->ca_file});
  ApiConfig api_config;
  api_config.store = store->get();
  api_config.verify = [&verifier](const std::string& token, std::int64_t now) { return verifier.verify(token, now); };
  Api api(api_config);

  SiteConfig site_config;
  site_config.store = store->get();
  site_config.api = &api;
  site_config.verify = api_config.verify;
  site_config.identity =
      IdentityClient({options->identity_base, options->secure_token_base, options->api_key, options->ca_file});
  site_config.secure_cookies = options->secure_cookies;
  Site site(site_config);

  auto bound = tessary::server_common::bind_server(options->server);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  api.install(*bound->server);
  site.install(*bound->server);
  std::printf("tessary-cloud-service listening on %s\n", bound->base_url().c_str());
  std::fflush(stdout);
  return tessary::server_common::serve_until_signal(*bound->server) ? 0 : 1;
}
