// The maker's site driven as a browser drives it: a client that keeps cookies,
// follows redirects and submits the forms it is served (hidden fields included).
// A small stand-in identity service answers the site's sign-up and sign-in calls in
// the published REST shapes and signs tokens with the test key.

#include "browser.hpp"
#include "support.hpp"

#include "cloud-service/site.hpp"
#include "common/secrets.hpp"

#include <map>
#include <mutex>

namespace {

using namespace tessary::cloud_test;

// Accounts by e-mail; each sign-in hands out a new refresh token.
class FakeIdentity {
 public:
  explicit FakeIdentity(std::function<std::int64_t()> now) : now_(std::move(now)) {
    auto bound = sc::bind_server({});
    auto& s = *bound->server;
    s.Post("/v1/accounts:signUp", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r, true); });
    s.Post("/v1/accounts:signInWithPassword",
           [this](const httplib::Request& q, httplib::Response& r) { answer(q, r, false); });
    serving_ = std::make_unique<Serving>(std::move(*bound));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(serving_->port()); }
  // Locked because answer() runs on the server's threads while the test reads from its own.
  std::string last_refresh_token() {
    std::lock_guard lock(mutex_);
    return last_refresh_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res, bool sign_up) {
    // The key query parameter must equal the API key the Site's IdentityClient is built with;
    // anything else fails as a bad key would.
    if (req.get_param_value("key") != "test-api-key") return fail(res, "API_KEY_INVALID");
    json body = json::parse(req.body, nullptr, false);
    const std::string email = body.value("email", ""), password = body.value("password", "");
    std::lock_guard lock(mutex_);
    if (sign_up) {
      if (accounts_.contains(email)) return fail(res, "EMAIL_EXISTS");
      // The subject is numbered after the count before insertion: the first account gets acct-1,
      // the second acct-2.
      accounts_[email] = {password, "acct-" + std::to_string(accounts_.size() + 1)};
    } else if (!accounts_.contains(email) || accounts_[email].first != password) {
      return fail(res, "INVALID_LOGIN_CREDENTIALS");
    }
    const auto& [_, sub] = accounts_[email];
    // Each successful call hands out a new refresh token and only the latest is kept, which the
    // link test compares with what the device receives.
    last_refresh_ = sc::random_token();
    json claims = {{"email", email}};
    // token() would derive the email claim from the subject, so the signed-up address is passed as
    // a claim override.
    sc::json_reply(res, {{"idToken", token(sub, now_(), claims)},
                         {"refreshToken", last_refresh_},
                         {"email", email},
                         {"localId", sub},
                         {"expiresIn", "3600"}});
  }
  static void fail(httplib::Response& res, const std::string& message) {
    res.status = 400;
    sc::json_reply(res, {{"error", {{"code", 400}, {"message", message}}}});
  }

  std::function<std::int64_t()> now_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> accounts_;
  std::string last_refresh_;
  std::unique_ptr<Serving> serving_;
};

// Adds the site's pages to the in-process server ApiFixture builds, sharing its store, API and
// movable clock.
class Site : public ApiFixture {
 protected:
  void install_more(httplib::Server& server) override {
    identity_ = std::make_unique<FakeIdentity>([this] { return now.load(); });
    cs::SiteConfig config;
    config.store = store_.get();
    config.api = api_.get();
    config.verify = test_verify();
    config.identity = cs::IdentityClient({identity_->base(), identity_->base(), "test-api-key", std::nullopt});
    config.now = [this] { return now.load(); };
    // Read here during setup, so a subclass must change attempts before Site::SetUp runs.
    config.attempts_per_address = attempts;
    site_ = std::make_unique<cs::Site>(config);
    site_->install(server);
  }
  void TearDown() override {
    ApiFixture::TearDown();
    site_.reset();
    identity_.reset();
  }
  Browser browser() { return Browser(serving_->port()); }
  // The device side of a link: init returns a code and a secret, and polling with both returns a
  // refresh token only after a signed-in user approved it.
  json link_init() { return post("/api/device-link", {{"action", "init"}}).body; }
  Answer poll(const json& link) {
    return post("/api/device-link", {{"action", "poll"}, {"code", link["code"]}, {"secret", link["secret"]}});
  }

  int attempts = 20;
  std::unique_ptr<FakeIdentity> identity_;
  std::unique_ptr<cs::Site> site_;
};

TEST_F(Site, SignUpThenApproveTheAppsLink) {
  json link = link_init();
  const std::string code = link["code"];
  Browser b = browser();
  auto landing = b.get("/?link=" + code);
  ASSERT_EQ(landing.status, 200);
  EXPECT_NE(landing.html.find(code), std::string::npos);
  auto signup = b.get("/signup?link=" + code);
  auto approval = b.submit(signup, "/signup", {{"email", "anna@example.test"}, {"password", "segreta-123"}});
  ASSERT_EQ(approval.status, 200) << approval.html;
  EXPECT_NE(approval.html.find("anna@example.test"), std::string::npos);
  // Signing up alone must not approve the link; only submitting the approval form does.
  EXPECT_FALSE(poll(link).body.contains("refreshToken")) << "approved before the user said so";

  auto done = b.submit(approval, "/link", {});
  ASSERT_EQ(done.status, 200) << done.html;
  EXPECT_NE(done.html.find("collegata"), std::string::npos);
  auto answer = poll(link);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["refreshToken"], identity_->last_refresh_token());
  EXPECT_EQ(answer.body["email"], "anna@example.test");
  // The first successful poll consumes the link, so a second poll finds nothing.
  EXPECT_EQ(poll(link).status, 404);

  // Approving the same code again finds it used.
  EXPECT_EQ(b.submit(approval, "/link", {}).status, 404);
}

TEST_F(Site, SignInSignOutAndWrongPasswords) {
  Browser b = browser();
  auto home = b.submit(b.get("/signup"), "/signup", {{"email", "bruno@example.test"}, {"password", "pw-123456"}});
  ASSERT_NE(home.html.find("Connesso come"), std::string::npos) << home.html;
  auto out = b.submit(home, "/signout", {});
  EXPECT_EQ(out.html.find("Connesso come"), std::string::npos);

  auto wrong = b.submit(b.get("/signin"), "/signin", {{"email", "bruno@example.test"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.html.find("email o password errati"), std::string::npos);
  // The page for a failed sign-in must not echo the typed password back.
  EXPECT_EQ(wrong.html.find("nope"), std::string::npos) << "the typed password came back in the page";
  auto again = b.submit(b.get("/signin"), "/signin", {{"email", "bruno@example.test"}, {"password", "pw-123456"}});
  EXPECT_NE(again.html.find("Connesso come"), std::string::npos);

  // A second browser with no cookies tries to sign up an address already taken.
  auto taken = Browser(serving_->port());
  auto exists =
      taken.submit(taken.get("/signup"), "/signup", {{"email", "bruno@example.test"}, {"password", "x-123456"}});
  EXPECT_NE(exists.html.find("esiste già"), std::string::npos);
}

TEST_F(Site, CrossSitePostsAreRefused) {
  json link = link_init();
  const std::string code = link["code"];
  Browser b = browser();
  auto approval =
      b.submit(b.get("/signup?link=" + code), "/signup", {{"email", "carla@example.test"}, {"password", "pw-123456"}});
  ASSERT_NE(approval.html.find("Autorizza"), std::string::npos);

  // Cases with fields post directly with a missing or invented token; the others submit the served
  // form, whose hidden token is valid, so the cross-site header alone must cause the 403.
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    httplib::Headers headers;
  } cases[] = {
      {"no token", {{"code", code}}, {}},
      {"a made-up token", {{"code", code}, {"csrf", sc::random_token()}}, {}},
      {"another site's origin", {}, {{"Origin", "https://evil.test"}}},
      {"cross-site fetch", {}, {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const auto& c : cases) {
    auto answer = c.fields.empty() ? b.submit(approval, "/link", {}, c.headers) : b.post("/link", c.fields, c.headers);
    EXPECT_EQ(answer.status, 403) << c.name;
  }
  // None of the refused posts approved the link.
  EXPECT_FALSE(poll(link).body.contains("refreshToken"));

  // Before sign-in the forms carry the double-submit token: without its cookie, refused.
  Browser fresh = browser();
  auto form = fresh.get("/signin");
  // Dropping cookies leaves the form's hidden token with no matching cookie, so the double-submit
  // check fails.
  fresh.forget_cookies();
  EXPECT_EQ(fresh.submit(form, "/signin", {{"email", "carla@example.test"}, {"password", "pw-123456"}}).status, 403);
}

class SiteLimited : public Site {
 protected:
  void SetUp() override {
    // Set before Site::SetUp so install_more puts a limit of 3 into the site's config.
    attempts = 3;
    Site::SetUp();
  }
};

TEST_F(SiteLimited, SignInAttemptsAreLimitedPerAddress) {
  Browser b = browser();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(b.submit(b.get("/signin"), "/signin", {{"email", "d@example.test"}, {"password", "x"}}).status);
  // Three wrong passwords each get 400; the fourth attempt from the same address is refused with
  // 429 before any password check.
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 429}));
  // Moving the shared clock 601 seconds ahead makes the site accept attempts from this address
  // again.
  now += 601;
  EXPECT_EQ(b.submit(b.get("/signin"), "/signin", {{"email", "d@example.test"}, {"password", "x"}}).status, 400);
}

}  // namespace
