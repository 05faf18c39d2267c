/*
 * Sends the site's account calls (sign up, sign in, password reset mail, password reset) to the
 * identity service as JSON POSTs. All four go through one private post(), which builds the URL,
 * sets timeouts and turns a missing response, a status outside 200-299 or a body that is not a
 * JSON object into an error string. sign_up and sign_in pass the reply to signed_in(), which
 * requires both tokens. The two reset calls keep only success or the error and discard the reply
 * body.
 */
#include "identity_client.hpp"

#include "verifier.hpp"

#include <httplib.h>

namespace tessary::cloud_service {

using nlohmann::json;

// An empty base means the identity service was never configured, so nothing is sent. The base is
// split into origin and path prefix, so the call paths can sit under a prefix. A prefix of exactly
// "/" is dropped because every call already begins with a slash.
Result<json> IdentityClient::post(const std::string& base, const std::string& call, const json& body) const {
  if (base.empty()) return std::unexpected(std::string("SERVICE_NOT_CONFIGURED"));
  auto [origin, prefix] = split_url(base);
  if (prefix == "/") prefix.clear();
  httplib::Client client(origin);
  if (config_.ca_file) client.set_ca_cert_path(config_.ca_file->c_str());
  client.set_connection_timeout(5);
  client.set_read_timeout(15);
  // The API key travels as a query parameter and is percent-encoded, so characters in it cannot
  // break the query.
  std::string path = prefix + call + "?key=" + httplib::detail::encode_query_param(config_.api_key);
  auto res = client.Post(path, body.dump(), "application/json");
  // No response at all, including the 5 s connect or 15 s read limit running out, becomes
  // SERVICE_UNREACHABLE, which failure_text in the site maps to a retry message.
  if (!res) return std::unexpected(std::string("SERVICE_UNREACHABLE"));
  // Parsed without exceptions: a body that is not JSON yields a discarded value, which fails every
  // is_object check below.
  json reply = json::parse(res->body, nullptr, false);
  // On an error status, the service's error.message string is returned when present (for example
  // EMAIL_EXISTS); otherwise the generic REQUEST_FAILED.
  if (res->status < 200 || res->status > 299) {
    std::string message = "REQUEST_FAILED";
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object() &&
        reply["error"].contains("message") && reply["error"]["message"].is_string())
      message = reply["error"]["message"].get<std::string>();
    return std::unexpected(message);
  }
  if (!reply.is_object()) return std::unexpected(std::string("BAD_REPLY"));
  return reply;
}

namespace {

// Only the two tokens are required. The email may be empty, and the site falls back to the
// verified token's email.
Result<SignedIn> signed_in(const Result<json>& reply) {
  if (!reply) return std::unexpected(reply.error());
  SignedIn out{reply->value("idToken", ""), reply->value("refreshToken", ""), reply->value("email", "")};
  if (out.id_token.empty() || out.refresh_token.empty()) return std::unexpected(std::string("BAD_REPLY"));
  return out;
}

}  // namespace

Result<SignedIn> IdentityClient::sign_up(const std::string& email, const std::string& password) const {
  return signed_in(post(config_.identity_base, "/v1/accounts:signUp",
                        {{"email", email}, {"password", password}, {"returnSecureToken", true}}));
}

Result<SignedIn> IdentityClient::sign_in(const std::string& email, const std::string& password) const {
  return signed_in(post(config_.identity_base, "/v1/accounts:signInWithPassword",
                        {{"email", email}, {"password", password}, {"returnSecureToken", true}}));
}

Result<void> IdentityClient::send_password_reset(const std::string& email) const {
  auto reply =
      post(config_.identity_base, "/v1/accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<void> IdentityClient::reset_password(const std::string& code, const std::string& new_password) const {
  auto reply =
      post(config_.identity_base, "/v1/accounts:resetPassword", {{"oobCode", code}, {"newPassword", new_password}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace tessary::cloud_service
