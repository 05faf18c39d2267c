// The identity service program, started as it is really started, answering
// real HTTP(S) clients on loopback: each call's answer and refusals in the real
// services' shapes, tokens verified against the served key set, the reset mail
// in the outbox, limits on failed sign-ins, and a restart that keeps everything.

#include "../support/service_process.hpp"
#include "common/jwt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace common = tessary::server_common;
namespace test_support = tessary::test_support;

const std::string service_binary = std::string(TESSARY_BINARY_DIR) + "/bin/tessary-identity-service";
const std::string fixtures = std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/updater/";
const std::string api_key = "test-identity-key-0123456789abcdefghijk";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh data folder, removed when the test ends.
struct DataDir {
  fs::path path;
  DataDir() {
    path = fs::temp_directory_path() / ("identity-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
  }
  ~DataDir() { fs::remove_all(path); }
};

struct Reply {
  int status = 0;
  json body;
  httplib::Headers headers;
  std::string message() const { return body.contains("error") ? body["error"].value("message", "") : ""; }
};

// One running instance on a free loopback port, with its standard error kept in
// a file (to check what it logs); stopped with SIGTERM when the object goes.
class Service {
 public:
  Service(const fs::path& data, std::vector<std::string> extra = {}, bool tls = false)
      : tls_(tls), process_(launch(data, std::move(extra), tls)), port_(process_.port()) {}
  ~Service() {
    if (!process_.stop_gently()) ADD_FAILURE() << "the service did not stop on SIGTERM";
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string log() const { return process_.stderr_text(); }

  std::unique_ptr<httplib::Client> client() const {
    auto c =
        std::make_unique<httplib::Client>((tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_));
    if (tls_) c->set_ca_cert_path((fixtures + "ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(20);
    return c;
  }

  // POST path?key=key with a body of the given type.
  Reply post(const std::string& path, const std::string& body, const std::string& type = "application/json",
             std::optional<std::string> key = api_key) const {
    std::string target = path;
    if (key) target += "?key=" + httplib::detail::encode_query_param(*key);
    auto res = client()->Post(target.c_str(), body, type.c_str());
    if (!res) throw std::runtime_error("no answer from " + path + ": " + httplib::to_string(res.error()));
    return {res->status, json::parse(res->body, nullptr, false), res->headers};
  }
  Reply call(const std::string& method, const json& body) const { return post("/v1/accounts:" + method, body.dump()); }

  common::Jwks jwks() const {
    auto res = client()->Get("/jwks.json");
    if (!res || res->status != 200) throw std::runtime_error("no key set");
    auto set = common::Jwks::parse(json::parse(res->body));
    if (!set) throw std::runtime_error(set.error());
    return *set;
  }

 private:
  static test_support::ServiceLaunch launch(const fs::path& data, std::vector<std::string> extra, bool tls) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.string(), "--api-key", api_key};
    if (tls) args.insert(args.end(), {"--cert", fixtures + "feed.pem", "--key", fixtures + "feed.key"});
    args.insert(args.end(), extra.begin(), extra.end());
    return {service_binary, std::move(args), {}, data.string() + ".log"};
  }

  bool tls_;
  test_support::ServiceProcess process_;
  int port_ = 0;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

common::Claims verified(const Service& service, const std::string& token,
                        const std::string& issuer = "http://127.0.0.1:8792",
                        const std::string& audience = "tessary-local") {
  auto claims = common::verify_rs256(token, service.jwks(), {issuer, audience, now_seconds(), 60});
  if (!claims) throw std::runtime_error("token refused: " + claims.error());
  return *claims;
}

json credentials(const std::string& email, const std::string& password) {
  return {{"email", email}, {"password", password}, {"returnSecureToken", true}};
}

std::vector<fs::path> mails(const fs::path& outbox) {
  std::vector<fs::path> found;
  if (fs::exists(outbox))
    for (auto& entry : fs::directory_iterator(outbox))
      if (entry.path().extension() == ".eml") found.push_back(entry.path());
  return found;
}

std::string oob_code_of(const std::string& mail) {
  std::smatch match;
  if (!std::regex_search(mail, match, std::regex("[?&]oobCode=([A-Za-z0-9_-]+)"))) return "";
  return match[1];
}

std::string form(const std::string& refresh_token) {
  return "grant_type=refresh_token&refresh_token=" + httplib::detail::encode_query_param(refresh_token);
}

TEST(IdentityService, SignUpSignInAndRefreshGiveTokensTheServedKeysVerify) {
  DataDir data;
  Service service(data.path, {"--token-lifetime", "900"});

  Reply up = service.call("signUp", credentials("Ada@Example.com", "first-pass"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body["email"], "ada@example.com");
  EXPECT_EQ(up.body["expiresIn"], "900");
  const std::string id = up.body["localId"];
  EXPECT_EQ(id.size(), 28u);

  // E-mails compare without regard to case.
  Reply in = service.call("signInWithPassword", credentials("ADA@example.com", "first-pass"));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body["email"], "ada@example.com");
  EXPECT_EQ(in.body["localId"], id);
  EXPECT_EQ(in.body["registered"], true);
  EXPECT_EQ(in.body["expiresIn"], "900");
  const std::string refresh_token = in.body["refreshToken"];
  EXPECT_EQ(refresh_token.size(), 43u);  // 256 bits, base64url
  EXPECT_NE(refresh_token, up.body["refreshToken"]);

  for (const Reply* reply : {&up, &in}) {
    common::Claims claims = verified(service, reply->body["idToken"]);
    EXPECT_EQ(claims.subject, id);
    EXPECT_EQ(claims.email, "ada@example.com");
    EXPECT_EQ(claims.expires - claims.issued_at, 900);
    EXPECT_LE(std::abs(claims.issued_at - now_seconds()), 5);
  }
  // The token names its key by kid, and the key set holds exactly that key.
  const std::string kid = common::token_kid(in.body["idToken"].get<std::string>());
  EXPECT_FALSE(kid.empty());
  EXPECT_NE(service.jwks().find(kid), nullptr);
  // Another audience or issuer is refused by the same verifier.
  EXPECT_THROW(verified(service, in.body["idToken"], "http://127.0.0.1:8792", "another-project"), std::runtime_error);
  EXPECT_THROW(verified(service, in.body["idToken"], "https://elsewhere", "tessary-local"), std::runtime_error);

  // Renewal, as the page sends it (a form) and as JSON: a fresh identity token,
  // the same refresh token.
  struct Case {
    const char* name;
    std::string body;
    std::string type;
  } renewals[] = {
      {"form", form(refresh_token), "application/x-www-form-urlencoded"},
      {"json", json{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}.dump(), "application/json"},
  };
  for (const auto& c : renewals) {
    Reply renewed = service.post("/v1/token", c.body, c.type);
    ASSERT_EQ(renewed.status, 200) << c.name << renewed.body;
    EXPECT_EQ(renewed.body["refresh_token"], refresh_token) << c.name;
    EXPECT_EQ(renewed.body["expires_in"], "900") << c.name;
    EXPECT_EQ(renewed.body["user_id"], id) << c.name;
    EXPECT_EQ(renewed.body["token_type"], "Bearer") << c.name;
    common::Claims claims = verified(service, renewed.body["id_token"]);
    EXPECT_EQ(claims.subject, id) << c.name;
    EXPECT_EQ(claims.email, "ada@example.com") << c.name;
  }
}

TEST(IdentityService, RefusesWithTheRealServicesMessages) {
  DataDir data;
  Service service(data.path);
  ASSERT_EQ(service.call("signUp", credentials("taken@example.com", "right-pass")).status, 200);
  const std::string session =
      service.call("signInWithPassword", credentials("taken@example.com", "right-pass")).body["refreshToken"];
  ASSERT_FALSE(session.empty());

  struct Case {
    const char* path;
    std::string body;
    const char* message;
    const char* type = "application/json";
  } cases[] = {
      {"/v1/accounts:signUp", credentials("TAKEN@example.com", "other-pass").dump(), "EMAIL_EXISTS"},
      {"/v1/accounts:signUp", credentials("not-an-email", "right-pass").dump(), "INVALID_EMAIL"},
      {"/v1/accounts:signUp", credentials("a b@example.com", "right-pass").dump(), "INVALID_EMAIL"},
      {"/v1/accounts:signUp", credentials("x@example.com\r\nBcc: y@example.com", "right-pass").dump(), "INVALID_EMAIL"},
      {"/v1/accounts:signUp", json{{"password", "right-pass"}}.dump(), "MISSING_EMAIL"},
      {"/v1/accounts:signUp", json{{"email", "new@example.com"}}.dump(), "MISSING_PASSWORD"},
      {"/v1/accounts:signUp", credentials("new@example.com", "12345").dump(),
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"/v1/accounts:signUp", json{{"email", 7}, {"password", "right-pass"}}.dump(),
       "Invalid value at 'email' (TYPE_STRING)"},
      {"/v1/accounts:signUp", "{not json", "Invalid JSON payload received."},
      {"/v1/accounts:signInWithPassword", credentials("taken@example.com", "wrong-pass").dump(),
       "INVALID_LOGIN_CREDENTIALS"},
      {"/v1/accounts:signInWithPassword", credentials("nobody@example.com", "right-pass").dump(),
       "INVALID_LOGIN_CREDENTIALS"},
      {"/v1/accounts:signInWithPassword", credentials("", "right-pass").dump(), "INVALID_EMAIL"},
      {"/v1/accounts:signInWithPassword", credentials("taken@example.com", "").dump(), "MISSING_PASSWORD"},
      {"/v1/accounts:sendOobCode", json{{"email", "taken@example.com"}}.dump(), "MISSING_REQ_TYPE"},
      {"/v1/accounts:sendOobCode", json{{"requestType", "VERIFY_EMAIL"}, {"email", "taken@example.com"}}.dump(),
       "INVALID_REQ_TYPE"},
      {"/v1/accounts:sendOobCode", json{{"requestType", "PASSWORD_RESET"}}.dump(), "MISSING_EMAIL"},
      {"/v1/accounts:sendOobCode", json{{"requestType", "PASSWORD_RESET"}, {"email", "nope"}}.dump(), "INVALID_EMAIL"},
      {"/v1/accounts:resetPassword", json{{"newPassword", "new-pass"}}.dump(), "MISSING_OOB_CODE"},
      {"/v1/accounts:resetPassword", json{{"oobCode", "made-up"}, {"newPassword", "new-pass"}}.dump(),
       "INVALID_OOB_CODE"},
      {"/v1/accounts:resetPassword", json{{"oobCode", "made-up"}}.dump(), "INVALID_OOB_CODE"},
      {"/v1/token", "refresh_token=" + session, "MISSING_GRANT_TYPE", "application/x-www-form-urlencoded"},
      {"/v1/token", "grant_type=authorization_code&refresh_token=" + session, "INVALID_GRANT_TYPE",
       "application/x-www-form-urlencoded"},
      {"/v1/token", "grant_type=refresh_token", "MISSING_REFRESH_TOKEN", "application/x-www-form-urlencoded"},
      {"/v1/token", form(session + "x"), "INVALID_REFRESH_TOKEN", "application/x-www-form-urlencoded"},
      {"/v1/token", form(session.substr(1)), "INVALID_REFRESH_TOKEN", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    Reply reply = service.post(c.path, c.body, c.type);
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(reply.message(), c.message) << c.path << " " << c.body;
    ASSERT_TRUE(reply.body["error"]["errors"].is_array()) << reply.body;
    EXPECT_EQ(reply.body["error"]["errors"][0]["message"], c.message);
    EXPECT_EQ(reply.body["error"]["code"], 400);
  }
  // Nothing above changed the account.
  EXPECT_EQ(service.call("signInWithPassword", credentials("taken@example.com", "right-pass")).status, 200);
}

TEST(IdentityService, EveryCallNeedsTheApiKeyButTheKeySetDoesNot) {
  DataDir data;
  Service service(data.path);
  const std::string paths[] = {"/v1/accounts:signUp", "/v1/accounts:signInWithPassword", "/v1/accounts:sendOobCode",
                               "/v1/accounts:resetPassword", "/v1/token"};
  const std::string body = credentials("someone@example.com", "some-pass").dump();
  for (const auto& path : paths) {
    Reply missing = service.post(path, body, "application/json", std::nullopt);
    EXPECT_EQ(missing.status, 403) << path;
    EXPECT_NE(missing.message().find("API Key"), std::string::npos) << path << missing.body;
    for (const std::string& wrong :
         {std::string("wrong"), api_key.substr(0, api_key.size() - 1), api_key + "x", std::string()}) {
      Reply reply = service.post(path, body, "application/json", wrong);
      EXPECT_EQ(reply.status, 400) << path << " key " << wrong;
      EXPECT_EQ(reply.message(), "API key not valid. Please pass a valid API key.") << path;
    }
  }
  // The refusals created nothing.
  EXPECT_EQ(service.call("signUp", credentials("someone@example.com", "some-pass")).status, 200);

  auto keys = service.client()->Get("/jwks.json");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->status, 200);
  // The page calls from its own origin, as browsers call the real service.
  httplib::Headers preflight = {{"Origin", "tessary://app"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type"}};
  auto options = service.client()->Options("/v1/accounts:signInWithPassword", preflight);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(options->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
}

TEST(IdentityService, ResetMailThenNewPasswordEndsTheOldPasswordAndItsSessions) {
  DataDir data;
  Service service(data.path, {"--action-url", "https://site.test/reset"});
  const fs::path outbox = data.path / "outbox";
  ASSERT_EQ(service.call("signUp", credentials("reset@example.com", "old-password")).status, 200);
  const std::string old_session =
      service.call("signInWithPassword", credentials("reset@example.com", "old-password")).body["refreshToken"];

  // An unknown address gets the same answer as a known one and no mail.
  for (const char* email : {"nobody@example.com", "Reset@Example.com"}) {
    Reply sent = service.call("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}});
    EXPECT_EQ(sent.status, 200) << email << sent.body;
  }
  auto found = mails(outbox);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::status(found[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string mail = read_file(found[0]);
  EXPECT_TRUE(mail.starts_with("To: reset@example.com\r\n")) << mail;
  EXPECT_NE(mail.find("https://site.test/reset?mode=resetPassword&oobCode="), std::string::npos) << mail;
  const std::string code = oob_code_of(mail);
  ASSERT_EQ(code.size(), 43u) << mail;
  // The code is kept only hashed.
  for (const auto& entry : fs::directory_iterator(data.path)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(code), std::string::npos) << entry.path();
  }

  // Asking whose code it is leaves it usable; a weak password leaves it too.
  Reply whose = service.call("resetPassword", {{"oobCode", code}});
  ASSERT_EQ(whose.status, 200) << whose.body;
  EXPECT_EQ(whose.body["email"], "reset@example.com");
  EXPECT_EQ(whose.body["requestType"], "PASSWORD_RESET");
  EXPECT_EQ(service.call("resetPassword", {{"oobCode", code}, {"newPassword", "short"}}).message(),
            "WEAK_PASSWORD : Password should be at least 6 characters");

  Reply reset = service.call("resetPassword", {{"oobCode", code}, {"newPassword", "new-password"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body["email"], "reset@example.com");
  EXPECT_EQ(service.call("resetPassword", {{"oobCode", code}, {"newPassword", "third-password"}}).message(),
            "INVALID_OOB_CODE");

  EXPECT_EQ(service.call("signInWithPassword", credentials("reset@example.com", "old-password")).message(),
            "INVALID_LOGIN_CREDENTIALS");
  Reply in = service.call("signInWithPassword", credentials("reset@example.com", "new-password"));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(service.post("/v1/token", form(old_session), "application/x-www-form-urlencoded").message(),
            "TOKEN_EXPIRED");
  EXPECT_EQ(service.post("/v1/token", form(in.body["refreshToken"]), "application/x-www-form-urlencoded").status, 200);
}

TEST(IdentityService, RevealingModeNamesTheMissingAccountOrTheWrongPassword) {
  DataDir data;
  Service service(data.path, {"--reveal-unknown-emails"});
  ASSERT_EQ(service.call("signUp", credentials("known@example.com", "right-pass")).status, 200);
  EXPECT_EQ(service.call("signInWithPassword", credentials("known@example.com", "wrong-pass")).message(),
            "INVALID_PASSWORD");
  EXPECT_EQ(service.call("signInWithPassword", credentials("unknown@example.com", "right-pass")).message(),
            "EMAIL_NOT_FOUND");
  EXPECT_EQ(
      service.call("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "unknown@example.com"}}).message(),
      "EMAIL_NOT_FOUND");
  EXPECT_TRUE(mails(data.path / "outbox").empty());
}

TEST(IdentityService, FailedSignInsLockTheAccountAndTheAddressAndAResetLiftsOnlyTheAccount) {
  DataDir data;
  Service service(data.path, {"--account-attempts", "3", "--address-attempts", "6", "--attempt-window", "3600"});
  for (const char* email : {"a@example.com", "b@example.com", "c@example.com"})
    ASSERT_EQ(service.call("signUp", credentials(email, "right-pass")).status, 200);

  // A burst of parallel guesses: only as many are judged as the account allows.
  std::vector<std::future<std::string>> guesses;
  for (int i = 0; i < 8; ++i)
    guesses.push_back(std::async(std::launch::async, [&service, i] {
      return service.call("signInWithPassword", credentials("a@example.com", "guess-" + std::to_string(i))).message();
    }));
  int judged = 0, locked = 0;
  for (auto& guess : guesses) {
    std::string message = guess.get();
    judged += message == "INVALID_LOGIN_CREDENTIALS";
    locked += message.starts_with("TOO_MANY_ATTEMPTS_TRY_LATER");
  }
  EXPECT_EQ(judged, 3);
  EXPECT_EQ(locked, 5);
  // Locked means locked: the right password is refused too.
  Reply right = service.call("signInWithPassword", credentials("a@example.com", "right-pass"));
  EXPECT_EQ(right.status, 400);
  EXPECT_TRUE(right.message().starts_with("TOO_MANY_ATTEMPTS_TRY_LATER")) << right.body;

  // Another account from the same address still signs in; successes do not count.
  EXPECT_EQ(service.call("signInWithPassword", credentials("b@example.com", "right-pass")).status, 200);
  // Three more failures on other accounts fill the address's six.
  for (const char* email : {"b@example.com", "nobody@example.com", "nobody2@example.com"})
    EXPECT_EQ(service.call("signInWithPassword", credentials(email, "wrong-pass")).message(),
              "INVALID_LOGIN_CREDENTIALS");
  EXPECT_TRUE(service.call("signInWithPassword", credentials("c@example.com", "right-pass"))
                  .message()
                  .starts_with("TOO_MANY_ATTEMPTS_TRY_LATER"));

  // A password reset lifts the account's lock, not the address's.
  ASSERT_EQ(service.call("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "a@example.com"}}).status, 200);
  auto found = mails(data.path / "outbox");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(
      service.call("resetPassword", {{"oobCode", oob_code_of(read_file(found[0]))}, {"newPassword", "fresh-pass"}})
          .status,
      200);
  EXPECT_TRUE(service.call("signInWithPassword", credentials("a@example.com", "fresh-pass"))
                  .message()
                  .starts_with("TOO_MANY_ATTEMPTS_TRY_LATER"));
}

TEST(IdentityService, TheLockEndsWithItsWindow) {
  DataDir data;
  // The window is counted in whole seconds on the service's clock; four leave
  // room for a slow password check on a busy machine.
  Service service(data.path, {"--account-attempts", "1", "--attempt-window", "4"});
  ASSERT_EQ(service.call("signUp", credentials("a@example.com", "right-pass")).status, 200);
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(service.call("signInWithPassword", credentials("a@example.com", "wrong-pass")).message(),
            "INVALID_LOGIN_CREDENTIALS");
  EXPECT_TRUE(service.call("signInWithPassword", credentials("a@example.com", "right-pass"))
                  .message()
                  .starts_with("TOO_MANY_ATTEMPTS_TRY_LATER"));
  std::this_thread::sleep_until(failed_at + std::chrono::milliseconds(5100));
  EXPECT_EQ(service.call("signInWithPassword", credentials("a@example.com", "right-pass")).status, 200);
}

TEST(IdentityService, ARestartKeepsAccountsSessionsAndTheSigningKey) {
  DataDir data;
  std::string refresh_token, id_token, kid;
  {
    Service service(data.path);
    Reply up = service.call("signUp", credentials("kept@example.com", "kept-pass"));
    ASSERT_EQ(up.status, 200) << up.body;
    refresh_token = up.body["refreshToken"];
    id_token = up.body["idToken"];
    kid = common::token_kid(id_token);
  }
  const fs::path key = data.path / "signing-key.pem";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data.path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  Service again(data.path);
  EXPECT_EQ(again.call("signInWithPassword", credentials("kept@example.com", "kept-pass")).status, 200);
  EXPECT_EQ(again.call("signUp", credentials("kept@example.com", "other-pass")).message(), "EMAIL_EXISTS");
  EXPECT_EQ(again.post("/v1/token", form(refresh_token), "application/x-www-form-urlencoded").status, 200);
  // Tokens issued before the restart still verify against the served keys.
  EXPECT_EQ(verified(again, id_token).email, "kept@example.com");
  EXPECT_NE(again.jwks().find(kid), nullptr);
}

TEST(IdentityService, AGivenSigningKeyIsUsedAndAMissingOneIsAnError) {
  DataDir data;
  fs::create_directories(data.path);
  auto key = common::RsaKey::generate(2048);
  ASSERT_TRUE(key);
  const fs::path pem = data.path / "given.pem";
  std::ofstream(pem) << key->private_pem().value();

  Service service(data.path / "service", {"--signing-key", pem.string()});
  Reply up = service.call("signUp", credentials("given@example.com", "given-pass"));
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(common::token_kid(up.body["idToken"].get<std::string>()), key->thumbprint());
  EXPECT_FALSE(fs::exists(data.path / "service" / "signing-key.pem"));

  const std::string command = service_binary + " --listen 127.0.0.1:0 --data '" + (data.path / "other").string() +
                              "' --api-key k --signing-key /nonexistent.pem 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("/nonexistent.pem"), std::string::npos) << text;
}

TEST(IdentityService, OverHttpsWithTheGivenCertificate) {
  DataDir data;
  Service service(data.path, {}, true);
  Reply up = service.call("signUp", credentials("tls@example.com", "tls-password"));
  ASSERT_EQ(up.status, 200) << up.body;
  Reply renewed = service.post("/v1/token", form(up.body["refreshToken"]), "application/x-www-form-urlencoded");
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(verified(service, renewed.body["id_token"]).email, "tls@example.com");
}

TEST(IdentityService, BoundsBodiesAndLogsNoSecret) {
  DataDir data;
  Service service(data.path, {"--max-body", "4096"});
  Reply big = service.post("/v1/accounts:signUp",
                           json{{"email", "big@example.com"}, {"password", std::string(5000, 'p')}}.dump());
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(big.body.contains("error")) << big.body;

  Reply up = service.call("signUp", credentials("log@example.com", "logged-password"));
  ASSERT_EQ(up.status, 200);
  Reply in = service.call("signInWithPassword", credentials("log@example.com", "logged-password"));
  ASSERT_EQ(in.status, 200);
  ASSERT_EQ(service.post("/v1/token", form(in.body["refreshToken"]), "application/x-www-form-urlencoded").status, 200);
  ASSERT_EQ(service.call("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "log@example.com"}}).status, 200);
  const std::string code = oob_code_of(read_file(mails(data.path / "outbox").at(0)));
  ASSERT_EQ(service.call("resetPassword", {{"oobCode", code}, {"newPassword", "another-password"}}).status, 200);

  const std::string log = service.log();
  EXPECT_NE(log.find("/v1/accounts:signInWithPassword"), std::string::npos) << log;
  for (const std::string& secret :
       {std::string("logged-password"), std::string("another-password"), api_key, code,
        up.body["refreshToken"].get<std::string>(), in.body["refreshToken"].get<std::string>(),
        in.body["idToken"].get<std::string>().substr(0, 40)})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

TEST(IdentityService, CommandLine) {
  struct Case {
    std::string args;
    int code;
    const char* says;
  } cases[] = {
      {"--help", 0, "--attempt-window"},
      {"--data /tmp/x", 2, "--api-key KEY is required"},
      {"--api-key k", 2, "--data DIR is required"},
      {"--data /tmp/x --api-key k --token-lifetime 0", 2, "--token-lifetime"},
      {"--data /tmp/x --api-key k --cert " + fixtures + "feed.pem", 2, "--cert and --key go together"},
      {"--data /tmp/identity-cli --api-key k --listen 0.0.0.0:0", 1, "loopback"},
      {"--bogus", 2, "unknown option"},
  };
  for (const auto& c : cases) {
    FILE* pipe = popen((service_binary + " " + c.args + " 2>&1").c_str(), "r");
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.args << "\n" << text;
  }
  fs::remove_all("/tmp/identity-cli");
}

}  // namespace
