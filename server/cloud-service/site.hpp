#pragma once
// The maker's small site, rendered on the server as plain HTML forms: sign up, sign
// in, password reset (request and confirmation), sign out, and the page that
// approves a device link (/?link=CODE) for the signed-in user. Sessions live in the
// store under the SHA-256 of their cookie, so several instances share them; the
// cookie is HttpOnly and SameSite=Lax (Secure over https). Every form post carries a
// CSRF token (the session's, or a double-submit cookie before sign-in) and is
// refused when its Origin names another site. Sign-in, sign-up and reset requests
// are limited per client address.

#include "api.hpp"
#include "identity_client.hpp"
#include "limiter.hpp"

#include <httplib.h>

namespace tessary::cloud_service {

struct SiteConfig {
  Store* store = nullptr;
  Api* api = nullptr;
  Verify verify;
  IdentityClient identity;
  Clock now = system_seconds;
  bool secure_cookies = false;
  std::int64_t session_lifetime = 7 * 86400;
  int attempts_per_address = 20;  // form posts per client address per 10 minutes
};

class Site {
 public:
  explicit Site(SiteConfig config);
  void install(httplib::Server& server);

 private:
  struct Visitor;
  Visitor visitor(const httplib::Request& req);

  void home(const httplib::Request& req, httplib::Response& res);
  void sign_in_page(const httplib::Request& req, httplib::Response& res);
  void sign_up_page(const httplib::Request& req, httplib::Response& res);
  void reset_page(const httplib::Request& req, httplib::Response& res);
  void reset_confirm_page(const httplib::Request& req, httplib::Response& res);
  void sign_in(const httplib::Request& req, httplib::Response& res, bool new_account);
  void reset(const httplib::Request& req, httplib::Response& res);
  void reset_confirm(const httplib::Request& req, httplib::Response& res);
  void sign_out(const httplib::Request& req, httplib::Response& res);
  void approve(const httplib::Request& req, httplib::Response& res);

  // True when the post comes from our own pages; otherwise answers 403.
  bool same_site_post(const httplib::Request& req, httplib::Response& res, const std::string& expected_token);
  std::string form_token(const httplib::Request& req, httplib::Response& res);
  std::string cookie(const std::string& name, const std::string& value, std::int64_t max_age) const;

  SiteConfig config_;
  Limiter attempts_;
};

std::string html_escape(std::string_view text);

}  // namespace tessary::cloud_service
