/*
 * Serves the account site's HTML pages and form posts: sign in, sign up, password reset, sign out
 * and approving a device link. A request that needs the user goes through visitor(), which hashes
 * the session cookie and asks the store for a live session. Forms shown to a signed-out user carry
 * a random form cookie's value as a hidden csrf field, and forms for a signed-in user carry the
 * session's own csrf value. same_site_post checks that field, together with the Origin and
 * Sec-Fetch-Site headers, before any post acts. Sign-in stores a session keyed by the cookie's
 * hash, with the refresh token sealed under the cookie, and approval opens that token and hands it
 * to Api::approve_link.
 */
#include "site.hpp"

#include "common/secrets.hpp"
#include "sealing.hpp"

#include <cstdio>

namespace tessary::cloud_service {

using server_common::random_token;
using server_common::same_secret;
using server_common::sha256_hex;

namespace {

constexpr const char* session_cookie = "ts_session";
constexpr const char* form_cookie = "ts_form";

// Splits the Cookie header on ';', trims leading spaces from each item and returns the first value
// whose name matches exactly. For example, "a=1; ts_session=xyz" with ts_session gives "xyz". A
// missing cookie and an empty value both give the empty string, and callers treat that as no
// cookie.
std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

// The message a user sees for an identity service failure.
std::string failure_text(const std::string& code) {
  // Codes are matched by substring, so a code with extra text around it still maps. Anything
  // unrecognised gets the generic retry message.
  auto has = [&](const char* part) { return code.find(part) != std::string::npos; };
  if (has("INVALID_LOGIN") || has("INVALID_PASSWORD") || has("EMAIL_NOT_FOUND")) return "email o password errati";
  if (has("TOO_MANY_ATTEMPTS")) return "troppi tentativi: riprova tra poco";
  if (has("EMAIL_EXISTS")) return "esiste già un account con questa email";
  if (has("WEAK_PASSWORD")) return "password troppo debole: usa almeno 6 caratteri";
  if (has("INVALID_EMAIL") || has("MISSING_EMAIL")) return "indirizzo email non valido";
  if (has("MISSING_PASSWORD")) return "scrivi la password";
  if (has("OOB_CODE")) return "link di reimpostazione scaduto o già usato";
  if (has("UNREACHABLE") || has("NOT_CONFIGURED")) return "servizio di accesso non raggiungibile: riprova tra poco";
  return "operazione non riuscita: riprova";
}

void page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  // Each page's policy blocks scripts, framing and outside loads, and allows posts only to this
  // site. no-store keeps pages that carry csrf tokens out of caches.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                 "base-uri 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  // The title is escaped in both places. The body is inserted as given, so callers escape any user
  // text in it with html_escape.
  res.set_content(
      "<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
          html_escape(title) +
          " · Tessary</title>"
          "<style>body{font-family:system-ui,sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem}"
          "label{display:block;margin:.8rem 0 .2rem}input{width:100%;padding:.4rem;box-sizing:border-box}"
          "button{margin-top:1rem;padding:.5rem 1rem}.err{color:#b00020}.code{font-size:1.6rem;"
          "letter-spacing:.2rem;font-family:monospace}</style></head><body><h1>" +
          html_escape(title) + "</h1>\n" + body + "\n</body></html>\n",
      "text/html; charset=utf-8");
}

std::string hidden(const char* name, const std::string& value) {
  // Only the value is escaped; names come from literals in this file.
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_escape(value) + "\">";
}

std::string error_line(const std::string& message) {
  // An empty message yields no element, so a form with no error renders unchanged.
  return message.empty() ? std::string() : "<p class=\"err\" id=\"error\">" + html_escape(message) + "</p>";
}

std::string credentials_form(const char* action, const char* button, const std::string& csrf, const std::string& link,
                             const std::string& email) {
  // The hidden link field appears only when there is a code, so a sign-in started from a link
  // carries the code through. The password's autocomplete hint depends on whether the action is
  // /signup.
  return std::string("<form method=\"post\" action=\"") + action + "\">" + hidden("csrf", csrf) +
         (link.empty() ? std::string() : hidden("link", link)) +
         "<label for=\"email\">Email</label><input id=\"email\" name=\"email\" type=\"email\" "
         "autocomplete=\"username\" "
         "required value=\"" +
         html_escape(email) +
         "\">"
         "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" type=\"password\" "
         "autocomplete=\"" +
         (std::string_view(action) == "/signup" ? "new-password" : "current-password") +
         "\" required><button type=\"submit\">" + button + "</button></form>";
}

std::string link_query(const std::string& link) {
  // Gives an empty string for no code, otherwise "?link=" plus the percent-encoded code. Redirects
  // and page links add this so the code survives moving between pages.
  return link.empty() ? std::string() : "?link=" + httplib::detail::encode_query_param(link);
}

}  // namespace

// Escapes the five characters that matter in element text and quoted attributes; for example a"b<c
// becomes a&quot;b&lt;c. Every other byte, UTF-8 included, passes through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Site::Visitor {
  // The cookie is kept as sent because approve needs it to open the sealed refresh token, and
  // sign_out needs it to hash for deletion.
  std::string cookie;              // the session cookie as sent
  std::optional<Session> session;  // when it names a live session
};

// Sign-in and reset posts are counted per client address in a 600-second sliding window.
Site::Site(SiteConfig config) : config_(std::move(config)), attempts_(config_.attempts_per_address, 600) {}

Site::Visitor Site::visitor(const httplib::Request& req) {
  Visitor v;
  v.cookie = cookie_value(req, session_cookie);
  if (v.cookie.empty()) return v;
  // Only the cookie's SHA-256 reaches the store. A store error is logged and treated as no
  // session, so the visitor sees the signed-out pages.
  auto found = config_.store->find_session(sha256_hex(v.cookie), config_.now());
  if (!found) {
    std::fprintf(stderr, "cloud-service: %s\n", found.error().c_str());
    return v;
  }
  v.session = std::move(*found);
  return v;
}

std::string Site::cookie(const std::string& name, const std::string& value, std::int64_t max_age) const {
  // HttpOnly keeps the cookie from page scripts and SameSite=Lax keeps it off cross-site posts. A
  // Max-Age of 0, used by sign_out, makes the browser drop the cookie.
  return name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age) +
         (config_.secure_cookies ? "; Secure" : "");
}

std::string Site::form_token(const httplib::Request& req, httplib::Response& res) {
  std::string token = cookie_value(req, form_cookie);
  // An existing form cookie of 43 characters is reused. Anything else is replaced by a new
  // random_token, set for a day (86400 s). The token returned goes into the page's hidden csrf
  // field, so a later post must carry the same value as both cookie and field.
  if (token.size() != 43) {
    token = random_token();
    res.set_header("Set-Cookie", cookie(form_cookie, token, 86400));
  }
  return token;
}

bool Site::same_site_post(const httplib::Request& req, httplib::Response& res, const std::string& expected_token) {
  const std::string origin = req.get_header_value("Origin");
  const std::string host = req.get_header_value("Host");
  // An absent Origin is accepted; a present one must be this Host over http or https.
  const bool origin_ok = origin.empty() || origin == "http://" + host || origin == "https://" + host;
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  const bool fetch_ok = fetch_site.empty() || fetch_site == "same-origin" || fetch_site == "none";
  const std::string given = req.get_param_value("csrf");
  // An empty expected token always fails, so a post with no form cookie or no session csrf is
  // refused. On refusal the 403 page is already written, and the caller only returns.
  if (origin_ok && fetch_ok && !expected_token.empty() && same_secret(given, expected_token)) return true;
  page(res, 403, "Richiesta rifiutata",
       "<p class=\"err\">Questa richiesta non viene da una pagina di questo sito. <a href=\"/\">Torna "
       "all'inizio</a>.</p>");
  return false;
}

// Every action that changes an account or a link is a POST handler; the GET routes render forms.
void Site::install(httplib::Server& server) {
  server.Get("/", [this](const httplib::Request& q, httplib::Response& r) { home(q, r); });
  server.Get("/signin", [this](const httplib::Request& q, httplib::Response& r) { sign_in_page(q, r); });
  server.Get("/signup", [this](const httplib::Request& q, httplib::Response& r) { sign_up_page(q, r); });
  server.Get("/reset", [this](const httplib::Request& q, httplib::Response& r) { reset_page(q, r); });
  server.Get("/reset/confirm", [this](const httplib::Request& q, httplib::Response& r) { reset_confirm_page(q, r); });
  server.Post("/signin", [this](const httplib::Request& q, httplib::Response& r) { sign_in(q, r, false); });
  server.Post("/signup", [this](const httplib::Request& q, httplib::Response& r) { sign_in(q, r, true); });
  server.Post("/reset", [this](const httplib::Request& q, httplib::Response& r) { reset(q, r); });
  server.Post("/reset/confirm", [this](const httplib::Request& q, httplib::Response& r) { reset_confirm(q, r); });
  server.Post("/signout", [this](const httplib::Request& q, httplib::Response& r) { sign_out(q, r); });
  server.Post("/link", [this](const httplib::Request& q, httplib::Response& r) { approve(q, r); });
}

void Site::home(const httplib::Request& req, httplib::Response& res) {
  // A root URL with mode=resetPassword is treated as the reset link and shows the new-password
  // form.
  if (req.get_param_value("mode") == "resetPassword") return reset_confirm_page(req, res);
  // The code is normalized, so any typed case or dash form is shown and posted in its stored form.
  const std::string link = req.has_param("link") ? normalize_link_code(req.get_param_value("link")) : std::string();
  Visitor v = visitor(req);
  if (!v.session) {
    // Signed out with a code: the sign-in form carries the code, so the redirect after sign-in
    // comes back here with it.
    if (!link.empty())
      return page(res, 200, "Collega l'app Tessary",
                  "<p>Accedi per collegare l'app Tessary al tuo account (codice <span class=\"code\">" +
                      html_escape(link) + "</span>).</p>" +
                      credentials_form("/signin", "Accedi", form_token(req, res), link, "") + "<p><a href=\"/signup" +
                      link_query(link) +
                      "\">Crea un account</a> · "
                      "<a href=\"/reset\">Password dimenticata?</a></p>");
    return page(res, 200, "Account Tessary",
                "<p>Con un account Tessary ritrovi le chat su ogni dispositivo.</p>"
                "<p><a href=\"/signin\">Accedi</a> · <a href=\"/signup\">Crea un account</a> · "
                "<a href=\"/reset\">Password dimenticata?</a></p>");
  }
  // Signed in with a code: the approve form carries the session's csrf, which approve checks
  // through same_site_post.
  if (!link.empty())
    return page(res, 200, "Collega l'app Tessary",
                "<p>Connesso come <b>" + html_escape(v.session->email) +
                    "</b>.</p><p>Un'app Tessary chiede di accedere al tuo account con il codice</p>"
                    "<p class=\"code\" id=\"code\">" +
                    html_escape(link) +
                    "</p><p>Autorizza solo se il codice è quello mostrato dalla tua app.</p>"
                    "<form method=\"post\" action=\"/link\">" +
                    hidden("csrf", v.session->csrf) + hidden("code", link) +
                    "<button type=\"submit\" id=\"approve\">Autorizza</button></form>");
  page(res, 200, "Account Tessary",
       "<p id=\"status\">Connesso come <b>" + html_escape(v.session->email) +
           "</b>.</p><form method=\"post\" action=\"/signout\">" + hidden("csrf", v.session->csrf) +
           "<button type=\"submit\">Esci</button></form>");
}

void Site::sign_in_page(const httplib::Request& req, httplib::Response& res) {
  // The code is passed to both the form and the sign-up link, so switching pages keeps it.
  const std::string link = normalize_link_code(req.get_param_value("link"));
  page(res, 200, "Accedi",
       credentials_form("/signin", "Accedi", form_token(req, res), link, "") + "<p><a href=\"/signup" +
           link_query(link) + "\">Crea un account</a> · <a href=\"/reset\">Password dimenticata?</a></p>");
}

void Site::sign_up_page(const httplib::Request& req, httplib::Response& res) {
  const std::string link = normalize_link_code(req.get_param_value("link"));
  page(res, 200, "Crea un account",
       credentials_form("/signup", "Crea l'account", form_token(req, res), link, "") + "<p><a href=\"/signin" +
           link_query(link) + "\">Hai già un account? Accedi</a></p>");
}

void Site::reset_page(const httplib::Request& req, httplib::Response& res) {
  // The reset mail links here with the code.
  if (req.has_param("oobCode")) return reset_confirm_page(req, res);
  page(res, 200, "Reimposta la password",
       "<form method=\"post\" action=\"/reset\">" + hidden("csrf", form_token(req, res)) +
           "<label for=\"email\">Email</label><input id=\"email\" name=\"email\" type=\"email\" required>"
           "<button type=\"submit\">Inviami il link</button></form>");
}

void Site::reset_confirm_page(const httplib::Request& req, httplib::Response& res) {
  // The oobCode from the query is copied, escaped, into the form and posted back to reset_confirm.
  page(res, 200, "Nuova password",
       "<form method=\"post\" action=\"/reset/confirm\">" + hidden("csrf", form_token(req, res)) +
           hidden("oobCode", req.get_param_value("oobCode")) +
           "<label for=\"password\">Nuova password</label><input id=\"password\" name=\"password\" "
           "type=\"password\" autocomplete=\"new-password\" required>"
           "<button type=\"submit\">Salva la password</button></form>");
}

void Site::sign_in(const httplib::Request& req, httplib::Response& res, bool new_account) {
  // Order matters: the origin and csrf check comes first, then the per-address limit, then the
  // identity call, then local verification, then the session. Every attempt that passes the check
  // is counted, successful or not.
  if (!same_site_post(req, res, cookie_value(req, form_cookie))) return;
  const std::string email = req.get_param_value("email");
  const std::string link = normalize_link_code(req.get_param_value("link"));
  const char* action = new_account ? "/signup" : "/signin";
  const char* title = new_account ? "Crea un account" : "Accedi";
  // Shows the form again with the error and the typed email, never the password, and reuses the
  // same form token so the user can resubmit.
  auto again = [&](int status, const std::string& message) {
    page(res, status, title,
         error_line(message) + credentials_form(action, title == std::string("Accedi") ? "Accedi" : "Crea l'account",
                                                cookie_value(req, form_cookie), link, email));
  };
  if (!attempts_.allow(req.remote_addr, config_.now())) return again(429, "troppi tentativi: riprova tra poco");
  const std::string password = req.get_param_value("password");
  auto done = new_account ? config_.identity.sign_up(email, password) : config_.identity.sign_in(email, password);
  if (!done) {
    const std::string text = failure_text(done.error());
    // TOO_MANY_ATTEMPTS from the identity service maps to a message starting "troppi" and keeps
    // status 429; every other failure is 400.
    return again(text.starts_with("troppi") ? 429 : 400, text);
  }
  // The freshly issued token is still verified, so the session's account is the verified subject
  // rather than anything taken from the reply.
  auto who = config_.verify(done->id_token, config_.now());
  if (!who) {
    std::fprintf(stderr, "cloud-service: the identity service's token was refused: %s\n", who.error().c_str());
    return again(502, "accesso non riuscito: riprova");
  }
  // The session id becomes the cookie. The store gets only its SHA-256, and the refresh token is
  // sealed with a key derived from the id, so the stored row alone cannot open it. Each session
  // also gets its own csrf token.
  const std::string session_id = random_token();
  // The verified token's email is preferred, with the sign-in reply's email used when the token
  // has none.
  Session session{who->subject, who->email.empty() ? done->email : who->email, random_token(),
                  seal_with_cookie(done->refresh_token, session_id), config_.now() + config_.session_lifetime};
  if (auto ok = config_.store->create_session(sha256_hex(session_id), session); !ok) {
    std::fprintf(stderr, "cloud-service: %s\n", ok.error().c_str());
    return again(500, "accesso non riuscito: riprova");
  }
  res.set_header("Set-Cookie", cookie(session_cookie, session_id, config_.session_lifetime));
  // 303 makes the browser follow with a GET to the home page, still carrying the link code, which
  // then shows the approve form.
  res.status = 303;
  res.set_header("Location", "/" + link_query(link));
}

void Site::reset(const httplib::Request& req, httplib::Response& res) {
  if (!same_site_post(req, res, cookie_value(req, form_cookie))) return;
  // Reset posts use the same per-address counter as sign-in.
  if (!attempts_.allow(req.remote_addr, config_.now()))
    return page(res, 429, "Reimposta la password", error_line("troppi tentativi: riprova tra poco"));
  auto sent = config_.identity.send_password_reset(req.get_param_value("email"));
  // Whether the address has an account is not told here.
  if (!sent && sent.error() != "EMAIL_NOT_FOUND")
    return page(res, 400, "Reimposta la password", error_line(failure_text(sent.error())));
  // The same page is shown whether or not the address has an account.
  page(res, 200, "Reimposta la password",
       "<p id=\"status\">Se l'indirizzo ha un account, ti abbiamo inviato un'email con il link per impostare una "
       "nuova password.</p>");
}

void Site::reset_confirm(const httplib::Request& req, httplib::Response& res) {
  if (!same_site_post(req, res, cookie_value(req, form_cookie))) return;
  if (!attempts_.allow(req.remote_addr, config_.now()))
    return page(res, 429, "Nuova password", error_line("troppi tentativi: riprova tra poco"));
  auto done = config_.identity.reset_password(req.get_param_value("oobCode"), req.get_param_value("password"));
  // A bad, used or expired code is shown through failure_text, and the form is not shown again.
  if (!done) return page(res, 400, "Nuova password", error_line(failure_text(done.error())));
  page(res, 200, "Nuova password",
       "<p id=\"status\">Password aggiornata: ora puoi <a href=\"/signin\">accedere</a>.</p>");
}

void Site::sign_out(const httplib::Request& req, httplib::Response& res) {
  Visitor v = visitor(req);
  // Without a session there is nothing to end, so it redirects home without checking csrf.
  if (!v.session) {
    res.status = 303;
    res.set_header("Location", "/");
    return;
  }
  if (!same_site_post(req, res, v.session->csrf)) return;
  // A store error is only logged; the cookie is cleared anyway, so the browser signs out.
  if (auto ok = config_.store->delete_session(sha256_hex(v.cookie)); !ok)
    std::fprintf(stderr, "cloud-service: %s\n", ok.error().c_str());
  res.set_header("Set-Cookie", cookie(session_cookie, "", 0));
  res.status = 303;
  res.set_header("Location", "/");
}

void Site::approve(const httplib::Request& req, httplib::Response& res) {
  Visitor v = visitor(req);
  const std::string code = normalize_link_code(req.get_param_value("code"));
  // Without a session, redirects home with the code, which shows the sign-in form for linking.
  if (!v.session) {
    res.status = 303;
    res.set_header("Location", "/" + link_query(code));
    return;
  }
  if (!same_site_post(req, res, v.session->csrf)) return;
  // Only the cookie as sent can open the session's refresh token; if it fails, the session cannot
  // approve.
  auto refresh = open_with_cookie(v.session->sealed_refresh, v.cookie);
  if (!refresh) return page(res, 500, "Collega l'app Tessary", error_line("sessione non valida: accedi di nuovo"));
  // An error means a store failure (500), false means the code is not a live unapproved link
  // (404), and true means the link now carries the token for its poller.
  auto approved = config_.api->approve_link(code, {v.session->account, v.session->email}, *refresh);
  if (!approved) {
    std::fprintf(stderr, "cloud-service: %s\n", approved.error().c_str());
    return page(res, 500, "Collega l'app Tessary", error_line("operazione non riuscita: riprova"));
  }
  if (!*approved)
    return page(res, 404, "Collega l'app Tessary", error_line("collegamento scaduto o già usato: riprova dall'app"));
  page(res, 200, "App collegata",
       "<p id=\"status\">Fatto: l'app Tessary è collegata al tuo account. Puoi tornare all'app.</p>");
}

}  // namespace tessary::cloud_service
