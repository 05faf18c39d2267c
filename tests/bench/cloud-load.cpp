// Load test of the cloud service on loopback (a benchmark: it prints figures and
// says what went wrong; nothing passes or fails on a number).
// usage: tessary-bench-cloud-load BIN_DIR [SECONDS]
//  1. wrk, 200 connections: a bare cpp-httplib handler returning a constant (same
//     server set-up) beside the cloud's pull of a 50-chat account: requests/s, p99.
//  2. 200 clients of our own pulling and pushing (one push in ten, each a new chat):
//     errors, and chats acknowledged but missing afterwards.
//  3. The same against two instances sharing one private PostgreSQL, while eight
//     claimers spread over both take dispatch tasks: no task handed out twice.

#include "../cloud/private_postgres.hpp"
#include "../support/service_process.hpp"
#include "../support/serving.hpp"

#include "common/http.hpp"
#include "common/jwt.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using nlohmann::json;
namespace sc = tessary::server_common;
using tessary::cloud_test::PrivatePostgres;
using tessary::test_support::ServiceLaunch;
using tessary::test_support::ServiceProcess;
using tessary::test_support::Serving;
using Clock = std::chrono::steady_clock;

namespace {

// The issuer and audience go into every credential signed by credential_for and into the cloud's
// command line, so the service accepts the benchmark's own tokens.
const std::string issuer = "https://identity.bench/tessary";
const std::string audience = "tessary-bench";

// Seconds since the Unix epoch, used for the iat and exp claims.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Figures read from wrk's text output. When wrk prints no matching line, for example because it is
// missing or cannot start, rps stays 0, p99 stays "?" and socket_errors stays empty.
struct WrkFigures {
  double rps = 0;
  std::string p99 = "?";
  long errors = 0;
  std::string socket_errors;
};

// Runs wrk with a Lua script that posts `body` to `url`; reads requests/s and p99.
WrkFigures wrk(const std::string& url, const std::string& body, int seconds, int connections = 200) {
  // The Lua script gives every request the method, header and body. response() counts the replies
  // that are not 200, and done() prints that count as "non-200: N", which the loop below adds to
  // errors. The [==[ ]==] long bracket keeps the JSON body literal.
  const std::string script = "/tmp/tessary-cloud-load.lua";
  std::ofstream(script)
      << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.body = [==[" << body
      << "]==]\n"
      << "local bad = 0\nfunction response(status, headers, body) if status ~= 200 then bad = bad + 1 end end\n"
      << "function done(summary, latency, requests) io.write(string.format(\"non-200: %d\\n\", bad)) end\n";
  // "2>&1" sends wrk's error messages into the same pipe. They are read with the rest and ignored
  // unless they match one of the patterns below.
  const std::string command = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                              "s --latency -s " + script + " " + url + " 2>&1";
  WrkFigures figures;
  FILE* out = popen(command.c_str(), "r");
  char line[512];
  while (out && fgets(line, sizeof line, out)) {
    std::string text = line;
    // The rate is the number after the first colon. For example, "Requests/sec:  41234.56" gives
    // 41234.56.
    if (text.find("Requests/sec:") != std::string::npos) figures.rps = std::stod(text.substr(text.find(':') + 1));
    // With --latency, wrk prints distribution lines such as "     99%    3.21ms". The token after
    // the percent sign, up to the next space or newline, is kept as text with its unit: here
    // "3.21ms".
    if (text.find(" 99%") != std::string::npos) {
      auto from = text.find_first_not_of(' ', text.find('%') + 1);
      figures.p99 = text.substr(from, text.find_first_of(" \n", from) - from);
    }
    if (text.find("Socket errors") != std::string::npos) {
      // The line is kept from its first non-blank character, without its trailing newline, so it
      // prints inline.
      figures.socket_errors = text.substr(text.find_first_not_of(' '));
      if (!figures.socket_errors.empty() && figures.socket_errors.back() == '\n') figures.socket_errors.pop_back();
    }
    // rfind at position 0 tests for the prefix, and substr(9) skips the nine characters of
    // "non-200: ".
    if (text.rfind("non-200: ", 0) == 0) figures.errors += std::stol(text.substr(9));
  }
  // If popen fails, out is null: the loop is skipped and the default figures come back.
  if (out) pclose(out);
  return figures;
}

// lost counts the pushes answered 200 whose chat id is missing from one final pull, made after
// every client has stopped.
struct MixedFigures {
  long requests = 0, errors = 0, acknowledged = 0, lost = 0;
  double p99_ms = 0;
  std::string first_error;
};

// `clients` threads, each with a kept-alive connection to one of `ports`, pulling
// and (one request in ten) pushing a new chat, for `seconds`.
MixedFigures mixed(const std::vector<int>& ports, const std::string& credential, int clients, int seconds) {
  // The lock guards latencies, acknowledged and first_error. Each thread collects into its own
  // vectors and merges them once at the end, so the lock is taken once per thread plus once per
  // failed request.
  std::mutex lock;
  std::vector<double> latencies;
  std::set<std::string> acknowledged;
  std::atomic<long> errors = 0;
  std::string first_error;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      // Clients are spread over the ports round-robin: client c uses ports[c % size], so with two
      // ports the even clients go to the first.
      httplib::Client client("127.0.0.1", ports[static_cast<std::size_t>(c) % ports.size()]);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30);
      std::vector<double> mine;
      std::vector<std::string> acked;
      for (int i = 0; Clock::now() < end; ++i) {
        // Every tenth request (i = 9, 19, 29, ...) is a push. Its chat id holds both c and i, so
        // it is distinct across all threads.
        const bool push = i % 10 == 9;
        const std::string id = "load-" + std::to_string(c) + "-" + std::to_string(i);
        json body = {{"credential", credential}, {"action", push ? "push" : "pull"}};
        if (push) body["chats"] = {{{"id", id}, {"ts", 1000 + i}, {"title", "carico"}, {"messages", json::array()}}};
        const auto start = Clock::now();
        auto res = client.Post("/api/chats", body.dump(), "application/json");
        // The latency is recorded for failed requests too, so requests and p99 include them.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200) {
          ++errors;
          std::lock_guard guard(lock);
          if (first_error.empty())
            first_error = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
          continue;
        }
        // Only a push that was answered 200 counts as acknowledged.
        if (push) acked.push_back(id);
      }
      std::lock_guard guard(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      acknowledged.insert(acked.begin(), acked.end());
    });
  for (auto& t : threads) t.join();

  MixedFigures f;
  f.requests = static_cast<long>(latencies.size());
  f.errors = errors;
  f.first_error = first_error;
  f.acknowledged = static_cast<long>(acknowledged.size());
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // The index is size*99/100: for 1000 sorted latencies it picks element 990.
    f.p99_ms = latencies[latencies.size() * 99 / 100];
  }
  // The check pulls from the first port alone. With two instances, a push acknowledged by the
  // second counts as lost unless the first returns it.
  httplib::Client check("127.0.0.1", ports.front());
  check.set_read_timeout(60);
  auto res = check.Post("/api/chats", json{{"credential", credential}, {"action", "pull"}}.dump(), "application/json");
  std::set<std::string> kept;
  // If the final pull fails, kept stays empty and every acknowledged push counts as lost.
  if (res && res->status == 200) {
    const json pulled = json::parse(res->body);
    for (const auto& chat : pulled["chats"]) kept.insert(chat["id"].get<std::string>());
  }
  for (const auto& id : acknowledged) f.lost += kept.contains(id) ? 0 : 1;
  return f;
}

std::string pull_body(const std::string& credential) {
  return json{{"credential", credential}, {"action", "pull"}}.dump();
}

// Pushes `chats` chats in a single request, each with a user message and a 300-character assistant
// message. Returns whether the reply was 200.
bool seed(int port, const std::string& credential, int chats) {
  json list = json::array();
  for (int i = 0; i < chats; ++i)
    list.push_back({{"id", "seed-" + std::to_string(i)},
                    {"ts", 1 + i},
                    {"title", "Chat " + std::to_string(i)},
                    {"messages",
                     {{{"role", "user"}, {"content", "Ciao, come va?"}},
                      {{"role", "assistant"}, {"content", std::string(300, 'a')}}}}});
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/api/chats", json{{"credential", credential}, {"action", "push"}, {"chats", list}}.dump(),
                         "application/json");
  return res && res->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BIN_DIR [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string bin = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  // Writing on a socket the peer has closed then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // This one key signs every credential and is the only key published at /jwks.json, which the
  // cloud is pointed at by jwks_url.
  auto key = sc::RsaKey::generate();
  auto jwks_server = sc::bind_server({});
  jwks_server->server->Get(
      "/jwks.json", [&](const httplib::Request&, httplib::Response& res) { sc::json_reply(res, sc::jwks_of({*key})); });
  Serving jwks(std::move(*jwks_server));
  const std::string jwks_url = "http://127.0.0.1:" + std::to_string(jwks.port()) + "/jwks.json";
  // Each credential is signed with the key's thumbprint and expires one hour after its iat.
  auto credential_for = [&](const std::string& sub) {
    const auto now = wall_now();
    return *sc::sign_rs256(*key, key->thumbprint(),
                           {{"iss", issuer}, {"aud", audience}, {"sub", sub}, {"iat", now}, {"exp", now + 3600}});
  };
  auto cloud = [&](const std::vector<std::string>& storage) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--jwks-url", jwks_url,
                                     "--issuer", issuer,        "--audience", audience};
    args.insert(args.end(), storage.begin(), storage.end());
    return std::make_unique<ServiceProcess>(ServiceLaunch{bin + "/tessary-cloud-service", args});
  };

  // 1. Bare handler beside the cloud's pull.
  auto bare_bound = sc::bind_server({});
  // The baseline ignores the request and always returns a constant empty chat list, from the same
  // bind_server set-up as the cloud.
  bare_bound->server->Post("/api/chats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"chats\":[]}", "application/json");
  });
  Serving bare(std::move(*bare_bound));
  // The process id in the folder name keeps concurrent runs from sharing a data folder.
  const std::string data = "/tmp/tessary-cloud-load-" + std::to_string(getpid());
  std::filesystem::create_directories(data);
  auto single = cloud({"--data", data});
  const std::string reader = credential_for("bench-reader");
  // The reader's account gets 50 chats, which every pull in step 1 returns. The bare server is
  // sent the same body but ignores it.
  if (!seed(single->port(), reader, 50)) {
    std::fprintf(stderr, "cannot seed the account\n");
    return 1;
  }
  std::printf("cloud-load: %d s per run, 200 connections, loopback\n", seconds);
  auto b = wrk("http://127.0.0.1:" + std::to_string(bare.port()) + "/api/chats", pull_body(reader), seconds);
  std::printf("  bare cpp-httplib constant     %10.0f req/s  p99 %-8s non-200 %ld %s\n", b.rps, b.p99.c_str(), b.errors,
              b.socket_errors.c_str());
  auto p = wrk("http://127.0.0.1:" + std::to_string(single->port()) + "/api/chats", pull_body(reader), seconds);
  // The ratio is 0 when the bare rate is 0 (a failed wrk run), which avoids a division by zero.
  std::printf("  cloud pull, 50 chats (SQLite) %10.0f req/s  p99 %-8s non-200 %ld %s (%.2fx the bare rate)\n", p.rps,
              p.p99.c_str(), p.errors, p.socket_errors.c_str(), b.rps > 0 ? p.rps / b.rps : 0.0);

  // An extra run with 8 connections takes place only when CLOUD_LOAD_FEW is set.
  if (std::getenv("CLOUD_LOAD_FEW")) {
    auto b8 = wrk("http://127.0.0.1:" + std::to_string(bare.port()) + "/api/chats", pull_body(reader), seconds, 8);
    auto p8 = wrk("http://127.0.0.1:" + std::to_string(single->port()) + "/api/chats", pull_body(reader), seconds, 8);
    std::printf("  8 connections: bare %.0f req/s p99 %s, pull %.0f req/s p99 %s\n", b8.rps, b8.p99.c_str(), p8.rps,
                p8.p99.c_str());
  }

  // 2. Pulls and pushes from 200 clients of our own.
  auto m = mixed({single->port()}, credential_for("bench-mixed"), 200, seconds);
  std::printf(
      "  pull+push, 200 clients (SQLite) %8.0f req/s  p99 %.1fms  errors %ld %s acknowledged pushes %ld, lost %ld\n",
      static_cast<double>(m.requests) / seconds, m.p99_ms, m.errors, m.first_error.c_str(), m.acknowledged, m.lost);
  // The single instance is stopped before its data folder is removed.
  single.reset();
  std::filesystem::remove_all(data);

  // 3. Two instances on one PostgreSQL.
  PrivatePostgres postgres;
  // If no private PostgreSQL can be started, step 3 is skipped and the run still exits with 0.
  if (!postgres.running()) {
    std::printf("  PostgreSQL run skipped: %s\n", postgres.why_not().c_str());
    return 0;
  }
  const std::string database = "pg:" + postgres.fresh_database();
  // Both instances use the same freshly created database, so they share its chats and its dispatch
  // queue.
  auto first = cloud({"--database", database});
  auto second = cloud({"--database", database});
  const std::string dispatcher = credential_for("bench-dispatch");
  constexpr int tasks = 400;
  {
    httplib::Client phone("127.0.0.1", first->port());
    // All 400 tasks are queued through the first instance, and their replies are not checked.
    for (int i = 0; i < tasks; ++i)
      phone.Post("/api/dispatch",
                 json{{"credential", dispatcher}, {"action", "send"}, {"task", "t" + std::to_string(i)}}.dump(),
                 "application/json");
  }
  std::mutex lock;
  std::vector<std::string> handed;
  std::atomic<long> claim_errors = 0;
  std::vector<std::thread> claimers;
  for (int c = 0; c < 8; ++c)
    claimers.emplace_back([&, c] {
      // Odd-numbered claimers use the second instance and even-numbered ones the first.
      httplib::Client mac("127.0.0.1", c % 2 ? second->port() : first->port());
      mac.set_keep_alive(true);
      mac.set_read_timeout(60);  // a claim whose answer is lost to a client time-out looks like a lost task
      for (;;) {
        auto res =
            mac.Post("/api/dispatch", json{{"credential", dispatcher}, {"action", "next"}}.dump(), "application/json");
        // A failed claim is counted and retried at once. A claimer stops only on a 200 reply that
        // contains "none".
        if (!res || res->status != 200) {
          ++claim_errors;
          continue;
        }
        json reply = json::parse(res->body);
        if (reply.contains("none")) return;
        std::lock_guard guard(lock);
        // Every id handed out is recorded, duplicates included, so the report can count tasks
        // given out more than once.
        handed.push_back(reply["id"]);
      }
    });
  // The mixed load runs over both instances while the claimers are still draining the queue.
  auto two = mixed({first->port(), second->port()}, credential_for("bench-mixed-pg"), 200, seconds);
  for (auto& t : claimers) t.join();
  const std::set<std::string> unique(handed.begin(), handed.end());
  std::printf(
      "  pull+push, 200 clients, 2 instances (PostgreSQL) %8.0f req/s  p99 %.1fms  errors %ld %s acknowledged %ld, "
      "lost %ld\n",
      static_cast<double>(two.requests) / seconds, two.p99_ms, two.errors, two.first_error.c_str(), two.acknowledged,
      two.lost);
  // The duplicates are handed.size() minus the number of distinct ids. For example, 401 ids handed
  // out over 400 distinct tasks gives 1.
  std::printf("  dispatch over 2 instances, 8 claimers: %d tasks, %zu handed out, %zu twice, %ld errors\n", tasks,
              handed.size(), handed.size() - unique.size(), claim_errors.load());
  return 0;
}
