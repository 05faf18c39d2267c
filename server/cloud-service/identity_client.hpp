#pragma once
// The site's calls to the identity service over its published REST shapes
// (Identity Toolkit v1, Secure Token v1), each with the web API key. Failures carry
// the service's error message (EMAIL_EXISTS, INVALID_LOGIN_CREDENTIALS, ...).

#include "store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessary::cloud_service {

struct SignedIn {
  std::string id_token;
  std::string refresh_token;
  std::string email;
};

class IdentityClient {
 public:
  struct Config {
    std::string identity_base;
    std::string secure_token_base;
    std::string api_key;
    std::optional<std::string> ca_file;
  };
  IdentityClient() = default;
  explicit IdentityClient(Config config) : config_(std::move(config)) {}

  Result<SignedIn> sign_up(const std::string& email, const std::string& password) const;
  Result<SignedIn> sign_in(const std::string& email, const std::string& password) const;
  Result<void> send_password_reset(const std::string& email) const;
  Result<void> reset_password(const std::string& code, const std::string& new_password) const;

 private:
  Result<nlohmann::json> post(const std::string& base, const std::string& call, const nlohmann::json& body) const;
  Config config_;
};

}  // namespace tessary::cloud_service
