// The shared server set-up, served for real on loopback: refusals of unsafe
// listening, the body bound, kept-alive connections, TCP_NODELAY and TLS.

#include "common/http.hpp"
#include "common/secrets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace {

using nlohmann::json;
using namespace tessary::server_common;

const std::string fixtures = std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/updater/";

// A bound server running on its own thread until the object goes.
struct Running {
  BoundServer bound;
  std::thread thread;
  explicit Running(BoundServer b) : bound(std::move(b)) {
    thread = std::thread([this] { bound.server->listen_after_bind(); });
  }
  ~Running() {
    // stop() does nothing before the accept loop runs.
    while (!bound.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bound.server->stop();
    thread.join();
  }
};

std::unique_ptr<Running> start(ServerOptions options, std::function<void(httplib::Server&)> routes) {
  auto bound = bind_server(options);
  if (!bound) throw std::runtime_error(bound.error());
  routes(*bound->server);
  return std::make_unique<Running>(std::move(*bound));
}

TEST(Http, RefusesUnsafeListening) {
  struct Case {
    const char* name;
    ServerOptions options;
  } cases[] = {
      {"plain HTTP on every address", {.host = "0.0.0.0"}},
      {"plain HTTP on a public address", {.host = "192.0.2.1"}},
      {"certificate without key", {.cert_file = fixtures + "feed.pem"}},
      {"missing certificate", {.cert_file = "/nonexistent.pem", .key_file = fixtures + "feed.key"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(bind_server(c.options)) << c.name;

  ServerOptions listen;
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", ":80", "127.0.0.1:70000", "[::1]"})
    EXPECT_FALSE(parse_listen(bad, listen)) << bad;
  ASSERT_TRUE(parse_listen("[::1]:8793", listen));
  EXPECT_EQ(listen.host, "::1");
  EXPECT_EQ(listen.port, 8793);
}

TEST(Http, BodiesAboveTheBoundGetA413JsonError) {
  auto running = start({.max_body = 1000}, [](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      json_reply(res, {{"size", req.body.size()}});
    });
  });
  httplib::Client client("127.0.0.1", running->bound.port);
  auto small = client.Post("/echo", std::string(1000, 'a'), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto big = client.Post("/echo", std::string(1001, 'a'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto body = json::parse(big->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << big->body;
  EXPECT_EQ(body["error"]["code"], 413);
  EXPECT_NE(body["error"]["message"].get<std::string>().find("1000"), std::string::npos);

  auto missing = client.Post("/nowhere", "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(json::parse(missing->body, nullptr, false).contains("error"));
}

// The accepted socket of this process whose peer is the given local port.
int accepted_socket_for(int client_port) {
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == client_port)
      found = fd;
  }
  closedir(dir);
  return found;
}

TEST(Http, KeptAliveConnectionsStayAndDisableNagle) {
  std::set<int> client_ports;
  std::mutex lock;
  auto running = start({}, [&](httplib::Server& s) {
    s.Post("/ping", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      client_ports.insert(req.remote_port);
      res.set_content("{}", "application/json");
    });
  });
  httplib::Client client("127.0.0.1", running->bound.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 50; ++i) {
    auto res = client.Post("/ping", "{}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  ASSERT_EQ(client_ports.size(), 1u) << "the server closed a kept-alive connection";

  int fd = accepted_socket_for(*client_ports.begin());
  ASSERT_GE(fd, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
}

TEST(Http, ServesHttpsWithTheGivenCertificate) {
  auto running = start({.cert_file = fixtures + "feed.pem", .key_file = fixtures + "feed.key"}, [](httplib::Server& s) {
    s.Post("/hello", [](const httplib::Request&, httplib::Response& res) { json_reply(res, {{"ok", true}}); });
  });
  EXPECT_TRUE(running->bound.tls);
  httplib::SSLClient client("127.0.0.1", running->bound.port);
  client.set_ca_cert_path((fixtures + "ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Post("/hello", "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(json::parse(res->body)["ok"], true);
}

TEST(Secrets, RandomTokensAndHashes) {
  auto a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(same_secret(a, a));
  EXPECT_FALSE(same_secret(a, b));
  EXPECT_FALSE(same_secret(a, a.substr(1)));
}

}  // namespace
