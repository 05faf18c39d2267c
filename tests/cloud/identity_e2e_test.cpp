// The cloud and the identity service run together for real, each its own program
// on loopback: a user signs up on the cloud's site, the app links itself through the
// browser approval, trades the refresh token for an identity token at the identity
// service, and uses that token on the cloud's API.

#include "browser.hpp"
#include "support.hpp"

#include "../support/service_process.hpp"

#include <filesystem>

namespace {

using namespace tessary::cloud_test;
using tessary::test_support::ServiceProcess;

const std::string bin = std::string(TESSARY_BINARY_DIR) + "/bin/";
const std::string api_key = "e2e-identity-api-key-000000000000000000";

TEST(CloudWithIdentity, SignUpOnTheSiteThenTokenThenApiCall) {
  if (!std::filesystem::exists(bin + "tessary-identity-service"))
    GTEST_SKIP() << "tessary-identity-service is not built in this tree";
  const std::string data = temp_dir("cloud-identity");
  const std::string iss = "http://127.0.0.1/e2e-issuer";
  ServiceProcess identity({bin + "tessary-identity-service",
                           {"--data", data + "/identity", "--api-key", api_key, "--listen", "127.0.0.1:0", "--issuer",
                            iss, "--audience", "tessary-e2e"}});
  const std::string identity_url = "http://127.0.0.1:" + std::to_string(identity.port());
  ServiceProcess cloud(
      {bin + "tessary-cloud-service",
       {"--data", data + "/cloud", "--listen", "127.0.0.1:0", "--jwks-url", identity_url + "/jwks.json", "--issuer",
        iss, "--audience", "tessary-e2e", "--identity-base", identity_url, "--api-key", api_key}});
  httplib::Client api("127.0.0.1", cloud.port());
  auto post = [&](const std::string& path, const json& body) {
    auto res = api.Post(path, body.dump(), "application/json");
    return std::pair{res ? res->status : 0, res ? json::parse(res->body, nullptr, false) : json()};
  };

  // The app asks for a link; the user opens /?link=CODE, signs up there and approves.
  auto [init_status, link] = post("/api/device-link", {{"action", "init"}});
  ASSERT_EQ(init_status, 200);
  const std::string code = link["code"];
  Browser browser(cloud.port());
  auto landing = browser.get("/?link=" + code);
  ASSERT_EQ(landing.status, 200);
  auto approval = browser.submit(browser.get("/signup?link=" + code), "/signup",
                                 {{"email", "elena@example.test"}, {"password", "una-password-lunga"}});
  ASSERT_EQ(approval.status, 200) << approval.html;
  ASSERT_EQ(browser.submit(approval, "/link", {}).status, 200);

  auto [poll_status, approved] =
      post("/api/device-link", {{"action", "poll"}, {"code", code}, {"secret", link["secret"]}});
  ASSERT_EQ(poll_status, 200);
  ASSERT_TRUE(approved.contains("refreshToken")) << approved.dump();
  EXPECT_EQ(approved["email"], "elena@example.test");

  // The app trades the refresh token at the Secure Token endpoint, form-encoded.
  httplib::Client id_client("127.0.0.1", identity.port());
  auto refreshed = id_client.Post(
      "/v1/token?key=" + api_key,
      "grant_type=refresh_token&refresh_token=" + httplib::detail::encode_query_param(approved["refreshToken"]),
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  const std::string id_token = json::parse(refreshed->body)["id_token"];

  json chat = {{"id", "c1"}, {"title", "dal telefono"}, {"ts", 10}};
  EXPECT_EQ(post("/api/chats", {{"credential", id_token}, {"action", "push"}, {"chats", {chat}}}).first, 200);
  EXPECT_EQ(post("/api/chats", {{"credential", id_token}, {"action", "pull"}}).second["chats"], json::array({chat}));

  // Password sign-in at the identity service gives the same account.
  auto signed_in = id_client.Post(
      "/v1/accounts:signInWithPassword?key=" + api_key,
      json{{"email", "elena@example.test"}, {"password", "una-password-lunga"}, {"returnSecureToken", true}}.dump(),
      "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  const std::string password_token = json::parse(signed_in->body)["idToken"];
  EXPECT_EQ(post("/api/chats", {{"credential", password_token}, {"action", "pull"}}).second["chats"],
            json::array({chat}));
  auto key =
      post("/api/keys", {{"credential", password_token}, {"action", "create"}, {"name", "App Tessary (automatica)"}});
  EXPECT_EQ(key.first, 200);
  std::filesystem::remove_all(data);
}

}  // namespace
