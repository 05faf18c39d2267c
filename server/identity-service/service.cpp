/*
 * Implements the HTTP calls of the identity service over a Store, an Outbox, an RSA signing key
 * and the sign-in limiter. install registers the routes. Each route checks the key query
 * parameter, parses the body and hands it to one handler. A handler's Reply is either a JSON
 * object or a Refusal with a status and message, which write_error turns into an error body.
 * Refresh tokens and reset codes reach the Store only as SHA-256 hex digests, while the plain
 * values go to the client or into the mail.
 */
#include "service.hpp"

#include "common/secrets.hpp"
#include "passwords.hpp"
#include "text.hpp"

#include <cstdio>
#include <optional>

namespace tessary::identity_service {

using nlohmann::json;

namespace {

// Shared by sign-up and reset. The length is counted in bytes of the UTF-8 string, not in
// characters.
constexpr std::size_t min_password = 6;
constexpr const char* weak_password = "WEAK_PASSWORD : Password should be at least 6 characters";
constexpr const char* too_many_attempts =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many failed "
    "login attempts. You can immediately restore it by resetting your password or you can try again later.";
constexpr const char* bad_api_key = "API key not valid. Please pass a valid API key.";
constexpr const char* missing_api_key =
    "Method doesn't allow unregistered callers (callers without established identity). Please use API Key or "
    "other form of API consumer identity to call this API.";

// Maps the statuses the handlers use to a status name for the error body; any other status, such
// as 500, becomes INTERNAL.
std::string status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    default: return "INTERNAL";
  }
}

// Builds a body of the shape {error: {code, message, errors: [{message, domain, reason}],
// status}}. The reason defaults to invalid, and authorize passes forbidden or badRequest.
void write_error(httplib::Response& res, int status, const std::string& message, const char* reason = "invalid") {
  res.status = status;
  json body = {{"error",
                {{"code", status},
                 {"message", message},
                 {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
                 {"status", status_name(status)}}}};
  res.set_content(body.dump(), "application/json");
}

// A plausible e-mail: one "@", a local part without spaces or control
// characters, a dotted domain of letters, digits and hyphens. Lower-cased, as
// the service compares e-mails without regard to case.
std::optional<std::string> normalize_email(const std::string& text) {
  // 254 bounds the whole address and 64 the local part. at == 0 refuses an empty local part, and a
  // second '@' anywhere is refused.
  if (text.empty() || text.size() > 254) return std::nullopt;
  auto at = text.find('@');
  if (at == 0 || at == std::string::npos || text.find('@', at + 1) != std::string::npos || at > 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Space, control characters, DEL and the listed punctuation are refused anywhere. Bytes of
    // 0x80 and above pass in the local part, while the domain allows only what isalnum accepts,
    // plus '.' and '-'.
    if (c <= ' ' || c == 0x7f || std::string_view("<>()[],;:\\\"").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
    if (i > at && !(std::isalnum(c) || c == '.' || c == '-')) return std::nullopt;
    out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  }
  std::string_view domain = std::string_view(out).substr(at + 1);
  // The domain needs at least one dot, none at either end and no empty label: a.b passes, while an
  // empty domain, a, .a.b, a.b. and a..b all fail.
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find('.') == std::string_view::npos ||
      domain.find("..") != std::string_view::npos)
    return std::nullopt;
  return out;
}

// A text field of the body: nullopt when absent or null; a refusal when it has
// another type.
std::expected<std::optional<std::string>, std::string> text_field(const json& body, const char* name) {
  // body is a JSON object here, because every caller checks is_object before handing it on.
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(cat("Invalid value at '", name, "' (TYPE_STRING)"));
  return it->get<std::string>();
}

// Form fields (application/x-www-form-urlencoded) of a body.
std::optional<std::string> form_field(const std::string& body, std::string_view name) {
  // Scans the '&'-separated pairs in order and returns the first whose decoded key matches;
  // decode_url also turns '+' into a space. A key without '=' gives an empty value: looking up b
  // in a=1&b yields "". start <= size lets an empty last pair be examined, and end + 1 then passes
  // the size and ends the loop.
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string_view pair = std::string_view(body).substr(start, end - start);
    auto eq = pair.find('=');
    std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    if (key == name)
      return eq == std::string_view::npos ? std::string()
                                          : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// kid_ reads signing_key_ after the move, and limiter_ reads config_.limits. Members initialize in
// declaration order, so signing_key_ and config_ must stay declared before kid_ and limiter_.
IdentityService::IdentityService(ServiceConfig config, Store& store, Outbox outbox, server_common::RsaKey signing_key,
                                 Clock clock)
    : config_(std::move(config)),
      store_(store),
      outbox_(std::move(outbox)),
      signing_key_(std::move(signing_key)),
      kid_(signing_key_.thumbprint()),
      limiter_(config_.limits),
      now_(std::move(clock)) {}

bool IdentityService::authorize(const httplib::Request& req, httplib::Response& res) const {
  // A missing key answers 403 and a wrong one 400, each with its own message. same_secret compares
  // the given key with the configured one.
  if (!req.has_param("key")) {
    write_error(res, 403, missing_api_key, "forbidden");
    return false;
  }
  if (!server_common::same_secret(req.get_param_value("key"), config_.api_key)) {
    write_error(res, 400, bad_api_key, "badRequest");
    return false;
  }
  return true;
}

void IdentityService::install(httplib::Server& server) {
  // The page calls from its own origin, as browsers call the real services.
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  // Preflight answer for any path. Content-Type is the only request header allowed, and the JSON
  // and form posts send it.
  server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  });

  // Success sends the object with the default status 200; a Refusal goes through write_error with
  // its own status.
  auto answer = [](httplib::Response& res, const Reply& reply) {
    if (reply)
      res.set_content(reply->dump(), "application/json");
    else
      write_error(res, reply.error().status, reply.error().message);
  };
  // Wraps a member handler that takes only the body into a route. The key is checked before the
  // body is parsed, so a bad key is reported even when the body is not JSON.
  auto json_call = [this, answer](Reply (IdentityService::*handler)(const json&)) {
    return [this, answer, handler](const httplib::Request& req, httplib::Response& res) {
      if (!authorize(req, res)) return;
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return write_error(res, 400, "Invalid JSON payload received.");
      answer(res, (this->*handler)(body));
    };
  };
  server.Post("/v1/accounts:signUp", json_call(&IdentityService::sign_up));
  server.Post("/v1/accounts:sendOobCode", json_call(&IdentityService::send_oob_code));
  server.Post("/v1/accounts:resetPassword", json_call(&IdentityService::reset_password));
  // Wired by hand, because this handler also takes the client address for the limiter.
  server.Post("/v1/accounts:signInWithPassword", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (!authorize(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return write_error(res, 400, "Invalid JSON payload received.");
    answer(res, sign_in(body, req.remote_addr));
  });
  server.Post("/v1/token", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (!authorize(req, res)) return;
    std::optional<std::string> grant_type, refresh_token;
    // Any Content-Type containing json selects a JSON body; everything else, including no header,
    // is read as form fields. Absent fields end up as empty strings, which refresh reports as
    // missing.
    if (req.get_header_value("Content-Type").find("json") != std::string::npos) {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return write_error(res, 400, "Invalid JSON payload received.");
      auto grant = text_field(body, "grant_type");
      auto token = text_field(body, "refresh_token");
      if (!grant) return write_error(res, 400, grant.error());
      if (!token) return write_error(res, 400, token.error());
      grant_type = *grant;
      refresh_token = *token;
    } else {
      grant_type = form_field(req.body, "grant_type");
      refresh_token = form_field(req.body, "refresh_token");
    }
    answer(res, refresh(grant_type.value_or(""), refresh_token.value_or("")));
  });
  server.Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "public, max-age=300");
    // The key set is built from the signing key on each request, and the header lets clients keep
    // it for 300 seconds.
    res.set_content(server_common::jwks_of({signing_key_}).dump(), "application/json");
  });

  // One line per request: the path without its query (which carries the API
  // key); bodies, and so passwords and tokens, are never logged.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
}

// iat is now and exp is now + token_lifetime, so now 1000 with lifetime 3600 gives exp 4600. kid_
// goes into the token so a verifier can pick the matching key from /jwks.json.
std::expected<std::string, IdentityService::Refusal> IdentityService::identity_token(const Account& account) {
  const std::int64_t now = now_();
  json claims = {{"iss", config_.issuer},
                 {"aud", config_.audience},
                 {"sub", account.id},
                 {"email", account.email},
                 {"iat", now},
                 {"exp", now + config_.token_lifetime}};
  auto token = server_common::sign_rs256(signing_key_, kid_, claims);
  if (!token) return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  return *token;
}

std::expected<std::pair<std::string, std::string>, IdentityService::Refusal> IdentityService::issue_tokens(
    const Account& account) {
  // Only the SHA-256 hex of the refresh token is stored. The plain token goes to the client, and
  // refresh hashes what it receives to look it up.
  std::string refresh_token = server_common::random_token();
  if (auto stored = store_.add_refresh_token(server_common::sha256_hex(refresh_token), account, now_()); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  auto id_token = identity_token(account);
  if (!id_token) return std::unexpected(id_token.error());
  // The pair order is refresh token first, identity token second, and callers read first and
  // second accordingly.
  return std::pair{std::move(refresh_token), std::move(*id_token)};
}

IdentityService::Reply IdentityService::sign_up(const json& body) {
  auto email_field = text_field(body, "email");
  auto password_field = text_field(body, "password");
  if (!email_field) return std::unexpected(Refusal{400, email_field.error()});
  if (!password_field) return std::unexpected(Refusal{400, password_field.error()});
  // The check order decides which error wins: type errors first, then a missing e-mail, an invalid
  // e-mail, a missing password and a short password.
  if (!email_field->has_value() || (*email_field)->empty()) return std::unexpected(Refusal{400, "MISSING_EMAIL"});
  auto email = normalize_email(**email_field);
  if (!email) return std::unexpected(Refusal{400, "INVALID_EMAIL"});
  if (!password_field->has_value() || (*password_field)->empty())
    return std::unexpected(Refusal{400, "MISSING_PASSWORD"});
  if ((*password_field)->size() < min_password) return std::unexpected(Refusal{400, weak_password});

  // Hashing comes before the insert, so a taken e-mail still costs one Argon2id run before
  // EMAIL_EXISTS.
  auto hash = hash_password(**password_field);
  if (!hash) return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  Account account{random_account_id(), *email, *hash, 0};
  // An error here means the store failed, while a false value means the e-mail is already taken;
  // the two cases are told apart below.
  auto created = store_.create_account(account, now_());
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  if (!*created) return std::unexpected(Refusal{400, "EMAIL_EXISTS"});
  auto tokens = issue_tokens(account);
  if (!tokens) return std::unexpected(tokens.error());
  return json{{"kind", "identitytoolkit#SignupNewUserResponse"},
              {"idToken", tokens->second},
              {"email", account.email},
              {"refreshToken", tokens->first},
              {"expiresIn", std::to_string(config_.token_lifetime)},
              {"localId", account.id}};
}

IdentityService::Reply IdentityService::sign_in(const json& body, const std::string& address) {
  auto email_field = text_field(body, "email");
  auto password_field = text_field(body, "password");
  if (!email_field) return std::unexpected(Refusal{400, email_field.error()});
  if (!password_field) return std::unexpected(Refusal{400, password_field.error()});
  // A missing e-mail becomes an empty string, which normalize_email refuses, so sign-in answers
  // INVALID_EMAIL where sign-up answers MISSING_EMAIL.
  auto email = normalize_email(email_field->value_or(""));
  if (!email) return std::unexpected(Refusal{400, "INVALID_EMAIL"});
  if (!password_field->has_value() || (*password_field)->empty())
    return std::unexpected(Refusal{400, "MISSING_PASSWORD"});
  const std::string& password = **password_field;

  const std::int64_t started = now_();
  // The limiter is asked before any lookup or hashing, with both the normalized e-mail and the
  // client address, so a refused attempt costs no Argon2id work.
  if (!limiter_.begin_attempt(*email, address, started)) return std::unexpected(Refusal{400, too_many_attempts});
  auto found = store_.find_by_email(*email);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  if (!found->has_value()) {
    // An unknown account still runs one verification against the decoy hash, so its answer takes
    // about as long as a wrong password's.
    verify_password_decoy(password);
    return std::unexpected(
        Refusal{400, config_.reveal_unknown_emails ? "EMAIL_NOT_FOUND" : "INVALID_LOGIN_CREDENTIALS"});
  }
  const Account& account = **found;
  // Only a matching password reaches succeeded, which is given the same start time as
  // begin_attempt.
  if (!verify_password(password, account.password_hash))
    return std::unexpected(
        Refusal{400, config_.reveal_unknown_emails ? "INVALID_PASSWORD" : "INVALID_LOGIN_CREDENTIALS"});
  limiter_.succeeded(*email, address, started);

  auto tokens = issue_tokens(account);
  if (!tokens) return std::unexpected(tokens.error());
  return json{{"kind", "identitytoolkit#VerifyPasswordResponse"},
              {"localId", account.id},
              {"email", account.email},
              {"displayName", ""},
              {"idToken", tokens->second},
              {"registered", true},
              {"refreshToken", tokens->first},
              {"expiresIn", std::to_string(config_.token_lifetime)}};
}

IdentityService::Reply IdentityService::send_oob_code(const json& body) {
  auto type = text_field(body, "requestType");
  auto email_field = text_field(body, "email");
  if (!type) return std::unexpected(Refusal{400, type.error()});
  if (!email_field) return std::unexpected(Refusal{400, email_field.error()});
  if (!type->has_value() || (*type)->empty()) return std::unexpected(Refusal{400, "MISSING_REQ_TYPE"});
  if (**type != "PASSWORD_RESET") return std::unexpected(Refusal{400, "INVALID_REQ_TYPE"});
  if (!email_field->has_value() || (*email_field)->empty()) return std::unexpected(Refusal{400, "MISSING_EMAIL"});
  auto email = normalize_email(**email_field);
  if (!email) return std::unexpected(Refusal{400, "INVALID_EMAIL"});

  // The same reply serves a sent mail and, without reveal_unknown_emails, an unknown address, so
  // the two answers carry the same content.
  json reply = {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}};
  auto found = store_.find_by_email(*email);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  if (!found->has_value()) {
    // Without --reveal-unknown-emails the answer does not tell whether the
    // address has an account; no mail goes out.
    if (config_.reveal_unknown_emails) return std::unexpected(Refusal{400, "EMAIL_NOT_FOUND"});
    return reply;
  }
  const std::int64_t now = now_();
  const std::string code = server_common::random_token();
  // The code is stored hashed, with an expiry of now + reset_code_lifetime; the plain code appears
  // only in the mail's link.
  if (auto stored =
          store_.add_reset_code(server_common::sha256_hex(code), (*found)->id, now + config_.reset_code_lifetime);
      !stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  // An action URL that already has a query gets '&' instead of '?', so one ending in
  // /reset?from=app becomes /reset?from=app&mode=resetPassword&oobCode=... The API key is
  // query-encoded, and the code is used as generated.
  const char joiner = config_.action_url.find('?') == std::string::npos ? '?' : '&';
  const std::string link = cat(config_.action_url, std::string(1, joiner), "mode=resetPassword&oobCode=", code,
                               "&apiKey=", httplib::detail::encode_query_param(config_.api_key), "&lang=it");
  // The mail goes to the stored address of the account that was found.
  if (auto sent = outbox_.send_reset((*found)->email, link, now); !sent) {
    std::fprintf(stderr, "%s\n", sent.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  return reply;
}

IdentityService::Reply IdentityService::reset_password(const json& body) {
  auto code = text_field(body, "oobCode");
  auto password = text_field(body, "newPassword");
  if (!code) return std::unexpected(Refusal{400, code.error()});
  if (!password) return std::unexpected(Refusal{400, password.error()});
  if (!code->has_value() || (*code)->empty()) return std::unexpected(Refusal{400, "MISSING_OOB_CODE"});
  const std::string code_hash = server_common::sha256_hex(**code);

  // Without newPassword, the call only looks the code up against the current time and answers with
  // its e-mail.
  if (!password->has_value()) {
    // Only asks whose code it is (the site shows the e-mail before the form).
    auto found = store_.find_reset_code(code_hash, now_());
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().c_str());
      return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
    }
    if (!found->has_value()) return std::unexpected(Refusal{400, "INVALID_OOB_CODE"});
    return json{{"kind", "identitytoolkit#ResetPasswordResponse"},
                {"email", (*found)->email},
                {"requestType", "PASSWORD_RESET"}};
  }
  // Here newPassword is present but may be empty, and the length check refuses that as weak rather
  // than missing.
  if ((*password)->size() < min_password) return std::unexpected(Refusal{400, weak_password});
  auto hash = hash_password(**password);
  if (!hash) return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  // The code hash, the new hash and the current time go to the store in one call. A store failure
  // answers 500, and an empty result answers INVALID_OOB_CODE.
  auto reset = store_.reset_password(code_hash, *hash, now_());
  if (!reset) {
    std::fprintf(stderr, "%s\n", reset.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  if (!reset->has_value()) return std::unexpected(Refusal{400, "INVALID_OOB_CODE"});
  // Clears the account's failed-attempt record, so the new password can sign in without waiting
  // for the window.
  limiter_.clear_account((*reset)->email);
  return json{
      {"kind", "identitytoolkit#ResetPasswordResponse"}, {"email", (*reset)->email}, {"requestType", "PASSWORD_RESET"}};
}

IdentityService::Reply IdentityService::refresh(const std::string& grant_type, const std::string& refresh_token) {
  // The checks run in this order: missing grant type, wrong grant type, missing token, then a
  // lookup by the token's SHA-256.
  if (grant_type.empty()) return std::unexpected(Refusal{400, "MISSING_GRANT_TYPE"});
  if (grant_type != "refresh_token") return std::unexpected(Refusal{400, "INVALID_GRANT_TYPE"});
  if (refresh_token.empty()) return std::unexpected(Refusal{400, "MISSING_REFRESH_TOKEN"});
  auto grant = store_.find_refresh_token(server_common::sha256_hex(refresh_token));
  if (!grant) {
    std::fprintf(stderr, "%s\n", grant.error().c_str());
    return std::unexpected(Refusal{500, "INTERNAL_ERROR"});
  }
  if (!grant->has_value()) return std::unexpected(Refusal{400, "INVALID_REFRESH_TOKEN"});
  // A password reset ends every session the old password opened.
  if (!(*grant)->current) return std::unexpected(Refusal{400, "TOKEN_EXPIRED"});
  // The account comes from the stored grant, so the new identity token carries the stored id and
  // e-mail.
  const Account& account = (*grant)->account;
  auto id_token = identity_token(account);
  if (!id_token) return std::unexpected(id_token.error());
  // The refresh token stays the same, as the real service's does: the app may
  // renew from several calls at once, and each must succeed.
  return json{{"access_token", *id_token},     {"expires_in", std::to_string(config_.token_lifetime)},
              {"token_type", "Bearer"},        {"refresh_token", refresh_token},
              {"id_token", *id_token},         {"user_id", account.id},
              {"project_id", config_.audience}};
}

}  // namespace tessary::identity_service
