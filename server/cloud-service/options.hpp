#pragma once
// The cloud service's command line.

#include "common/http.hpp"

#include <expected>
#include <optional>
#include <string>

namespace tessary::cloud_service {

struct Options {
  server_common::ServerOptions server;
  std::string data_dir;                 // SQLite file DATA/cloud.sqlite
  std::optional<std::string> database;  // postgresql://... instead of SQLite
  std::string jwks_url;
  std::string issuer;
  std::string audience;
  std::optional<std::string> ca_file;  // extra trust for the identity service's https address
  std::string identity_base;           // Identity Toolkit base (…/v1/accounts:… is appended)
  std::string secure_token_base;       // Secure Token base (…/v1/token is appended)
  std::string api_key;                 // the identity service's web API key
  bool secure_cookies = false;         // set when the site is served over https
};

extern const char* const usage_text;

std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace tessary::cloud_service
