#pragma once
// The identity service's HTTP face: the Identity Toolkit v1 and Secure Token
// calls the app and the site make, with the real services' request and reply
// fields and error messages, so the app can be pointed at either without a code
// change. Every call but the key set needs the API key as ?key=.
//
//   POST /v1/accounts:signUp            {email, password}
//   POST /v1/accounts:signInWithPassword {email, password, returnSecureToken}
//   POST /v1/accounts:sendOobCode       {requestType: "PASSWORD_RESET", email}
//   POST /v1/accounts:resetPassword     {oobCode, newPassword}; without newPassword
//                                       it only names the code's e-mail
//   POST /v1/token                      grant_type=refresh_token&refresh_token=...
//                                       (form or JSON)
//   GET  /jwks.json                     the tokens' public keys
//
// Refusals are {"error": {"code", "message", "errors": [{"message", "domain",
// "reason"}]}} with the real services' messages (EMAIL_EXISTS,
// INVALID_LOGIN_CREDENTIALS, TOO_MANY_ATTEMPTS_TRY_LATER, ...).

#include "common/jwt.hpp"
#include "limiter.hpp"
#include "outbox.hpp"
#include "store.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tessary::identity_service {

struct ServiceConfig {
  std::string api_key;
  std::string issuer;
  std::string audience;
  std::int64_t token_lifetime = 3600;
  std::string action_url;
  bool reveal_unknown_emails = false;
  Limits limits{5, 50, 900};
  std::int64_t reset_code_lifetime = 3600;
};

class IdentityService {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  IdentityService(ServiceConfig config, Store& store, Outbox outbox, server_common::RsaKey signing_key, Clock clock);
  void install(httplib::Server& server);

 private:
  struct Refusal {
    int status;
    std::string message;
  };
  using Reply = std::expected<nlohmann::json, Refusal>;

  bool authorize(const httplib::Request& req, httplib::Response& res) const;
  Reply sign_up(const nlohmann::json& body);
  Reply sign_in(const nlohmann::json& body, const std::string& address);
  Reply send_oob_code(const nlohmann::json& body);
  Reply reset_password(const nlohmann::json& body);
  Reply refresh(const std::string& grant_type, const std::string& refresh_token);

  // A new refresh token for the account (stored hashed) and an identity token.
  std::expected<std::pair<std::string, std::string>, Refusal> issue_tokens(const Account& account);
  std::expected<std::string, Refusal> identity_token(const Account& account);

  ServiceConfig config_;
  Store& store_;
  Outbox outbox_;
  server_common::RsaKey signing_key_;
  std::string kid_;
  Limiter limiter_;
  Clock now_;
};

}  // namespace tessary::identity_service
