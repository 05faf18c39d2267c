// The cloud service program as it is really started: acknowledged chats survive a
// SIGKILL in the middle of a stream of pushes, and the chat service, given the
// cloud's database, accepts exactly the keys the cloud made.

#include "support.hpp"

#include "../support/service_process.hpp"

#include "cloud-service/store.hpp"

#include <mutex>
#include <set>

namespace {

using namespace tessary::cloud_test;
using tessary::test_support::ServiceLaunch;
using tessary::test_support::ServiceProcess;

// Every launched program is looked up by name under the build tree's bin directory; the launchers
// append the program name to this prefix.
const std::string bin = std::string(TESSARY_BINARY_DIR) + "/bin/";

// The identity service's published keys, served on loopback.
class JwksHost {
 public:
  // Serves a key set built from the shared test key, so tokens made by token() verify against it;
  // the bound port is read back from the Serving object.
  JwksHost() {
    auto bound = sc::bind_server({});
    bound->server->Get("/jwks.json", [](const httplib::Request&, httplib::Response& res) {
      sc::json_reply(res, sc::jwks_of({test_keys().key}));
    });
    serving_ = std::make_unique<Serving>(std::move(*bound));
  }
  // The URL carries the port actually bound, so it only works while this host lives; each test
  // declares it before the processes that fetch from it, so it is destroyed after them.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/jwks.json"; }

 private:
  std::unique_ptr<Serving> serving_;
};

// With port 0 the service picks a free port and the test reads it back through port(); starting
// again with the same data directory reopens the same stored database.
std::unique_ptr<ServiceProcess> start_cloud(const JwksHost& jwks, const std::string& data, int port = 0) {
  return std::make_unique<ServiceProcess>(
      ServiceLaunch{bin + "tessary-cloud-service",
                    {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port), "--jwks-url", jwks.url(),
                     "--issuer", issuer, "--audience", audience}});
}

// Tokens for the separate cloud process are stamped with real seconds, because it checks them
// against its own clock and not against a test clock it cannot see.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(CloudService, AcknowledgedChatsSurviveASigkillMidStream) {
  JwksHost jwks;
  const std::string data = temp_dir("cloud-kill");
  auto cloud = start_cloud(jwks, data);
  const int port = cloud->port();
  const std::string credential = token("alice", wall_now());

  std::mutex lock;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop = false;
  std::vector<std::thread> pushers;
  for (int p = 0; p < 4; ++p)
    pushers.emplace_back([&, p] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; !stop; ++i) {
        const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        json body = {{"credential", credential},
                     {"action", "push"},
                     {"chats", {{{"id", id}, {"ts", i + 1}, {"title", std::string(200, 'x')}}}}};
        auto res = client.Post("/api/chats", body.dump(), "application/json");
        // Only a 200 counts as acknowledged; requests cut off by the kill return no reply or
        // another status and are not recorded, so the later check covers only confirmed chats.
        if (res && res->status == 200) {
          std::lock_guard guard(lock);
          acknowledged.insert(id);
        }
      }
    });
  // Kill once a good number of pushes went through, while they keep coming.
  for (int waited = 0; waited < 2000; ++waited) {
    {
      std::lock_guard guard(lock);
      if (acknowledged.size() >= 200) break;
    }
    // Polls every 5 ms, up to 2000 times (about 10 s), then kills whatever the count reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL gives the service no chance to flush or shut down; WIFSIGNALED on the returned wait
  // status confirms it died from the signal rather than exiting.
  const int status = cloud->stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Pushers keep running briefly against the dead port, so requests in flight at the kill finish
  // or fail before the threads are told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : pushers) t.join();
  // The wait aims for 200 acknowledgements but can time out earlier; fewer than 50 would make the
  // survival check say too little.
  ASSERT_GE(acknowledged.size(), 50u);

  auto restarted = start_cloud(jwks, data);
  httplib::Client client("127.0.0.1", restarted->port());
  auto res = client.Post("/api/chats", json{{"credential", credential}, {"action", "pull"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::set<std::string> kept;
  const json pulled = json::parse(res->body);
  for (const auto& chat : pulled["chats"]) kept.insert(chat["id"].get<std::string>());
  std::vector<std::string> lost;
  for (const auto& id : acknowledged)
    if (!kept.contains(id)) lost.push_back(id);
  // gtest streams the message only when the expectation fails, so lost.front() is evaluated only
  // when lost has entries.
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged chats lost, e.g. " << lost.front();
  restarted.reset();
  // When chats were lost, the data directory is left on disk so it can be inspected.
  if (lost.empty()) std::filesystem::remove_all(data);
}

TEST(CloudService, ChatServiceAcceptsExactlyTheCloudsKeys) {
  JwksHost jwks;
  const std::string data = temp_dir("cloud-keys");
  auto cloud = start_cloud(jwks, data);
  httplib::Client client("127.0.0.1", cloud->port());
  // A key is made through the cloud's own API; the reply's key field holds the plain key text the
  // chat service is then expected to accept.
  auto made = client.Post(
      "/api/keys", json{{"credential", token("alice", wall_now())}, {"action", "create"}, {"name", "App"}}.dump(),
      "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200);
  const std::string key = json::parse(made->body)["key"];

  // Returns 0 when no reply arrives, so a service that failed to answer never passes as a 401.
  auto ask = [](int port, const std::string& key) {
    httplib::Client chat("127.0.0.1", port);
    auto res = chat.Post("/api/chat/completions", {{"Authorization", "Bearer " + key}},
                         R"({"model":"m","messages":[{"role":"user","content":"ciao"}]})", "application/json");
    return res ? res->status : 0;
  };
  // The chat service opens the cloud's SQLite file while the cloud process is still running, so
  // both programs use the same database at once.
  ServiceProcess together(
      {bin + "tessary-chat-service", {"--listen", "127.0.0.1:0", "--cloud-keys", data + "/cloud.sqlite"}});
  // Only authentication is checked here: anything but 401 passes, since the request may still fail
  // later for other reasons.
  EXPECT_NE(ask(together.port(), key), 401);
  // A valid key with one extra character must be refused, so keys must match exactly, not by
  // prefix.
  EXPECT_EQ(ask(together.port(), key + "x"), 401);
  EXPECT_EQ(ask(together.port(), "tsk_made-up"), 401);

  // Without --cloud-keys no key check against the cloud's database applies, so an arbitrary key is
  // not refused with 401.
  ServiceProcess alone({bin + "tessary-chat-service", {"--listen", "127.0.0.1:0"}});
  EXPECT_NE(ask(alone.port(), "any-key"), 401);
  cloud.reset();
  std::filesystem::remove_all(data);
}

}  // namespace
