// The cloud's API as the page calls it: a POST with a JSON body carrying the
// credential. Refusals for every kind of bad credential, each action's happy path,
// isolation between two accounts for every action, the 600 s task lifetime on a
// test clock, one-use device links, the link-init rate limit and the body bound.

#include "support.hpp"

#include "common/secrets.hpp"

#include <fstream>
#include <set>

namespace {

using namespace tessary::cloud_test;

// The fixture supplies the test clock `now`, `call`, `post`, `post_text`, `token`, `store_`,
// `api_` and the data folder `dir_` used below.
class Api : public ApiFixture {};

// Each of the 6 credential cases is sent to each of the 8 path and action pairs, 48 posts in all,
// and each must answer 401 with an `error` field.
TEST_F(Api, RefusesEveryBadCredentialOnEveryEndpoint) {
  // Read once, so every token in the table is built against the same time base.
  const auto t = now.load();
  // The expired token was issued two hours ago and expired one hour ago. The wrong signature uses
  // the other test key. The "alg none" token is assembled by hand: the real key id and valid
  // claims, followed by an empty signature after the final dot.
  struct Case {
    const char* name;
    json credential;
  } cases[] = {
      {"no credential", nullptr},
      {"empty", ""},
      {"expired", token("alice", t - 7200, {{"exp", t - 3600}})},
      {"wrong signature", token("alice", t, {}, &test_keys().other)},
      {"other audience", token("alice", t, {{"aud", "another-app"}})},
      {"alg none",
       sc::base64url_encode(R"({"alg":"none","kid":")" + test_keys().kid + "\"}") + "." +
           sc::base64url_encode(
               json{{"iss", issuer}, {"aud", audience}, {"sub", "alice"}, {"iat", t}, {"exp", t + 3600}}.dump()) +
           "."},
  };
  const std::pair<const char*, const char*> calls[] = {
      {"/api/chats", "pull"},    {"/api/chats", "push"},    {"/api/chats", "delete"},    {"/api/keys", "create"},
      {"/api/dispatch", "send"}, {"/api/dispatch", "next"}, {"/api/dispatch", "update"}, {"/api/dispatch", "status"}};
  for (const auto& c : cases)
    for (const auto& [path, action] : calls) {
      // The body carries every field any action reads, so the credential is the only thing that
      // can be wrong.
      json body = {{"action", action}, {"chats", json::array()}, {"ids", json::array()}, {"name", "k"}, {"task", "x"},
                   {"id", "x"},        {"status", "done"}};
      // A null credential leaves the key out entirely, which is a different case from the empty
      // string.
      if (!c.credential.is_null()) body["credential"] = c.credential;
      auto answer = post(path, body);
      EXPECT_EQ(answer.status, 401) << c.name << " " << path << " " << action;
      EXPECT_TRUE(answer.body.contains("error")) << c.name;
    }
}

TEST_F(Api, ChatsPullPushDelete) {
  // A new account pulls an empty list, not an error.
  EXPECT_EQ(call("alice", "/api/chats", "pull").body, json({{"chats", json::array()}}));
  json older = {{"id", "c1"},
                {"title", "old"},
                {"ts", 100},
                {"messages", json::array({{{"role", "user"}, {"content", "ciao"}}})}};
  // Same id `c1` with a later `ts`, 200 against 100. The copy also keeps `messages`.
  json newer = older;
  newer["title"] = "new";
  newer["ts"] = 200;
  json other = {{"id", "c2"}, {"title", "other"}, {"ts", 150}};
  ASSERT_EQ(call("alice", "/api/chats", "push", {{"chats", {newer, other}}}).status, 200);
  // The older copy, `ts` 100, is pushed after the newer one, `ts` 200. The pull must still return
  // the newer one, so a push with a lower `ts` does not replace a stored chat.
  ASSERT_EQ(call("alice", "/api/chats", "push", {{"chats", {older}}}).status, 200);
  auto pulled = call("alice", "/api/chats", "pull").body["chats"];
  // Whole objects are compared, so chats come back exactly as pushed, including fields such as
  // `messages`.
  EXPECT_EQ(pulled, json::array({newer, other})) << "stale push overwrote, or a chat was lost or changed";

  EXPECT_EQ(call("alice", "/api/chats", "delete", {{"ids", {"c1"}}}).status, 200);
  EXPECT_EQ(call("alice", "/api/chats", "pull").body["chats"], json::array({other}));

  // Each malformed request must get 400 with an `error` field, including an unknown action name.
  struct Bad {
    const char* name;
    json fields;
    const char* action;
  } bad[] = {{"chats not a list", {{"chats", "x"}}, "push"},
             {"chat without id", {{"chats", {{{"title", "t"}}}}}, "push"},
             {"ids not texts", {{"ids", {1}}}, "delete"},
             {"unknown action", json::object(), "merge"}};
  for (const auto& b : bad) {
    auto answer = call("alice", "/api/chats", b.action, b.fields);
    EXPECT_EQ(answer.status, 400) << b.name;
    EXPECT_TRUE(answer.body.contains("error")) << b.name;
  }
}

TEST_F(Api, KeysAreShownOnceAndStoredOnlyAsTheirHash) {
  auto answer = call("alice", "/api/keys", "create", {{"name", "App Tessary (automatica)"}});
  ASSERT_EQ(answer.status, 200);
  const std::string key = answer.body["key"];
  // A freshly created key is at least 40 characters long.
  EXPECT_GE(key.size(), 40u);
  EXPECT_NE(call("alice", "/api/keys", "create", {{"name", "again"}}).body["key"], key);
  // The store finds the key by its SHA-256 hex digest and not by the key text itself.
  EXPECT_TRUE(*store_->key_known(sc::sha256_hex(key)));
  EXPECT_FALSE(*store_->key_known(key));
  // Neither the database nor its journal holds the key itself.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
  }
  // A create without `name` is refused.
  EXPECT_EQ(call("alice", "/api/keys", "create").status, 400);
}

// `next` on an empty queue answers `{"none": true}`. A task moves from waiting to running when
// `next` hands it out, which happens only once, so the second `next` is empty again. `update` then
// sets the output and `done`.
TEST_F(Api, DispatchSendNextUpdateStatus) {
  EXPECT_EQ(call("mac", "/api/dispatch", "next").body, json({{"none", true}}));
  const std::string id = call("mac", "/api/dispatch", "send", {{"task", "apri il calendario"}}).body["id"];
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", id}}).body["status"], "waiting");
  auto next = call("mac", "/api/dispatch", "next").body;
  EXPECT_EQ(next, json({{"id", id}, {"task", "apri il calendario"}}));
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", id}}).body, json({{"status", "running"}, {"output", ""}}));
  EXPECT_EQ(call("mac", "/api/dispatch", "next").body, json({{"none", true}}));
  EXPECT_EQ(call("mac", "/api/dispatch", "update", {{"id", id}, {"output", "Fatto."}, {"status", "done"}}).status, 200);
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", id}}).body,
            json({{"status", "done"}, {"output", "Fatto."}}));

  // "finished" is not an accepted status, and unknown ids get 404 from both `update` and `status`.
  EXPECT_EQ(call("mac", "/api/dispatch", "update", {{"id", id}, {"output", "x"}, {"status", "finished"}}).status, 400);
  EXPECT_EQ(call("mac", "/api/dispatch", "update", {{"id", "nope"}, {"status", "done"}}).status, 404);
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", "nope"}}).status, 404);
}

// The first task is sent at t and the second at t+1. At t+599 both are waiting, and `next` returns
// the earlier one. At t+601 the second is 600 s old and reports expired, so a task of age 600 is
// already expired. The first stays running because it was handed out before its time ran out.
TEST_F(Api, ATaskLivesSixHundredSecondsFromItsSend) {
  const auto sent = now.load();
  const std::string late = call("mac", "/api/dispatch", "send", {{"task", "in time"}}).body["id"];
  now = sent + 1;
  const std::string expiring = call("mac", "/api/dispatch", "send", {{"task", "too late"}}).body["id"];
  now = sent + 599;
  EXPECT_EQ(call("mac", "/api/dispatch", "next").body["id"], late);
  now = sent + 601;  // the second task was sent 600 s ago: the phone gave up on it
  EXPECT_EQ(call("mac", "/api/dispatch", "next").body, json({{"none", true}}));
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", expiring}}).body["status"], "expired");
  EXPECT_EQ(call("mac", "/api/dispatch", "status", {{"id", late}}).body["status"], "running");
}

// Bob's delete and push on `c1` both answer 200 yet leave Alice's chat alone, even though his `ts`
// 9 is higher than her 5. Bob's push lands in his own space.
TEST_F(Api, OneAccountCannotTouchAnothersData) {
  ASSERT_EQ(call("alice", "/api/chats", "push", {{"chats", {{{"id", "c1"}, {"title", "privata"}, {"ts", 5}}}}}).status,
            200);
  const std::string task = call("alice", "/api/dispatch", "send", {{"task", "alice's task"}}).body["id"];

  EXPECT_EQ(call("bob", "/api/chats", "pull").body["chats"], json::array());
  EXPECT_EQ(call("bob", "/api/chats", "delete", {{"ids", {"c1"}}}).status, 200);
  EXPECT_EQ(
      call("bob", "/api/chats", "push", {{"chats", {{{"id", "c1"}, {"title", "sovrascritta"}, {"ts", 9}}}}}).status,
      200);
  EXPECT_EQ(call("bob", "/api/dispatch", "next").body, json({{"none", true}}));
  // Another account's task id answers 404, the same as an id that does not exist.
  EXPECT_EQ(call("bob", "/api/dispatch", "status", {{"id", task}}).status, 404);

  EXPECT_EQ(call("alice", "/api/chats", "pull").body["chats"][0]["title"], "privata");
  EXPECT_EQ(call("alice", "/api/dispatch", "next").body["id"], task);
  // Bob's forged update is refused with 404, and Alice's task remains running.
  EXPECT_EQ(call("bob", "/api/dispatch", "update", {{"id", task}, {"status", "done"}, {"output", "forged"}}).status,
            404);
  EXPECT_EQ(call("alice", "/api/dispatch", "status", {{"id", task}}).body["status"], "running");

  // Keys: bob's key is bob's; alice's creation does not reveal or replace it.
  const std::string bob_key = call("bob", "/api/keys", "create", {{"name", "k"}}).body["key"];
  // Each account gets its own key, and Bob's stays known after Alice creates hers.
  const std::string alice_key = call("alice", "/api/keys", "create", {{"name", "k"}}).body["key"];
  EXPECT_NE(bob_key, alice_key);
  EXPECT_TRUE(*store_->key_known(sc::sha256_hex(bob_key)));
}

// `init` returns a 9-character code and a secret of at least 43 characters. Before approval, the
// right secret polls 200 without a token, while a wrong or empty secret gets 403.
TEST_F(Api, DeviceLinkIsApprovedPolledOnceAndExpires) {
  auto init = post("/api/device-link", {{"action", "init"}}).body;
  const std::string code = init["code"], secret = init["secret"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_GE(secret.size(), 43u);
  auto poll = [&](const std::string& s) {
    return post("/api/device-link", {{"action", "poll"}, {"code", code}, {"secret", s}});
  };
  EXPECT_EQ(poll(secret).status, 200);
  EXPECT_FALSE(poll(secret).body.contains("refreshToken"));
  EXPECT_EQ(poll(secret + "x").status, 403);
  EXPECT_EQ(poll("").status, 403);

  ASSERT_TRUE(*api_->approve_link(code, {"alice", "alice@example.test"}, "refresh-token-of-alice"));
  // Once approved, a link cannot be approved again by another account.
  EXPECT_FALSE(*api_->approve_link(code, {"mallory", "m@example.test"}, "refresh-token-of-mallory"));
  EXPECT_EQ(poll(secret + "x").status, 403) << "a wrong secret must not take the approved token";
  auto approved = poll(secret);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body["refreshToken"], "refresh-token-of-alice");
  EXPECT_EQ(approved.body["email"], "alice@example.test");
  // A successful poll with the token uses up the link, so the next poll gets 404.
  EXPECT_EQ(poll(secret).status, 404) << "a link is used once";

  // The store holds the token only sealed.
  auto second = post("/api/device-link", {{"action", "init"}}).body;
  ASSERT_TRUE(*api_->approve_link(second["code"], {"alice", "alice@example.test"}, "refresh-token-plain"));
  // The approved token must not appear in plain text in any file of the data folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("refresh-token-plain"), std::string::npos) << entry.path();
  }

  auto third = post("/api/device-link", {{"action", "init"}}).body;
  // After 600 s an unapproved link is gone: polling gives 404 and approval fails.
  now += 600;
  EXPECT_EQ(post("/api/device-link", {{"action", "poll"}, {"code", third["code"]}, {"secret", third["secret"]}}).status,
            404);
  EXPECT_FALSE(*api_->approve_link(third["code"], {"alice", "a@example.test"}, "late"));
}

// From one address the first five inits succeed and the next two get 429. After 61 more seconds an
// init succeeds again.
TEST_F(Api, LinkInitsAreLimitedPerAddress) {
  std::vector<int> statuses;
  for (int i = 0; i < 7; ++i) statuses.push_back(post("/api/device-link", {{"action", "init"}}).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429, 429}));
  now += 61;
  EXPECT_EQ(post("/api/device-link", {{"action", "init"}}).status, 200);
}

// The padded body is about 70 KiB, above the request bound, and gets 413. Every refusal, including
// the 400s for bad JSON, a non-object or a missing action, still answers with a JSON object
// holding `error`.
TEST_F(Api, MalformedAndOversizedBodiesAreRefusedWithJson) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "{oops", 400},
      {"not an object", "[1,2]", 400},
      {"no action", R"({"credential":"x"})", 400},
      {"above the bound", R"({"action":"pull","pad":")" + std::string(70 * 1024, 'a') + "\"}", 413},
  };
  for (const auto& c : cases) {
    auto answer = post_text("/api/chats", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.body.is_object() && answer.body.contains("error")) << c.name;
  }
}

}  // namespace
