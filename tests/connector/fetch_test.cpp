// connector_fetch end to end against loopback HTTPS servers of the tests. The
// servers stand in for public services through the test build's resolver and
// trust seams; "evil.test" is a plain resolver answer pointing at loopback,
// which the address guard must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <tessary/settings.hpp>

#include "bridge/commands.hpp"
#include "bridge/connector/seams.hpp"
#include "tls_server.hpp"

namespace tessary::bridge {
namespace {

using connector::ResolveEntry;
using connector::Seams;
using test::http_response;
using test::RawRequest;
using test::Reply;
using test::TestPki;
using test::TlsServer;

constexpr const char* kHostRefused = "host non consentito: i connettori parlano solo con servizi pubblici";
constexpr const char* kMarker = "\n[...risposta troncata...]";

CommandResult fetch(const CommandContext& ctx, std::string method, std::string url,
                    std::vector<HeaderPair> headers = {}, std::optional<std::string> body = std::nullopt) {
  return connector_fetch(ctx,
                         ConnectorFetchArgs{std::move(method), std::move(url), std::move(headers), std::move(body)});
}

std::string error_of(const CommandResult& r) { return r ? "(success) " + r->dump() : r.error(); }

std::string text_of(const CommandResult& r) {
  if (!r) return "ERROR: " + r.error();
  return r->get<std::string>();
}

// ---- refusals: nothing leaves the machine, so no server is needed ----

struct Refusal {
  const char* name;
  std::string method;
  std::string url;
  std::vector<HeaderPair> headers;
  std::string text;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, BeforeAnythingGoesOut) {
  const Refusal& c = GetParam();
  CommandContext ctx;
  auto r = fetch(ctx, c.method, c.url, c.headers);
  ASSERT_FALSE(r.has_value()) << r->dump();
  EXPECT_EQ(r.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, Refused,
    ::testing::Values(
        Refusal{"HttpEvenToAPublicHost", "GET", "http://api.github.com/user", {}, "solo https"},
        Refusal{"OtherScheme", "GET", "ftp://files.example.com/", {}, "solo https"},
        Refusal{"Localhost", "GET", "https://localhost/x", {}, kHostRefused},
        Refusal{"LocalhostInCapitals", "GET", "https://LOCALHOST:8443/", {}, kHostRefused},
        Refusal{"DotLocal", "GET", "https://printer.local/", {}, kHostRefused},
        Refusal{"DotInternal", "GET", "https://Metadata.Google.INTERNAL/", {}, kHostRefused},
        Refusal{"PublicIpv4", "GET", "https://8.8.8.8/", {}, kHostRefused},
        Refusal{"Ipv6Loopback", "GET", "https://[::1]/", {}, kHostRefused},
        Refusal{"Ipv4AsOneNumber", "GET", "https://2130706433/", {}, kHostRefused},
        Refusal{"Ipv4InHex", "GET", "https://0x7f.1/", {}, kHostRefused},
        Refusal{"Ipv4Shortened", "GET", "https://127.1/", {}, kHostRefused},
        Refusal{"Ipv4MappedIpv6", "GET", "https://[::ffff:127.0.0.1]/", {}, kHostRefused},
        Refusal{"UnparsableUrl", "GET", "https://:443/", {}, "empty host"},
        Refusal{"RelativeUrl", "GET", "/v1/messages", {}, "relative URL without a base"},
        Refusal{"EmptyMethod", "", "https://api.example.com/", {}, "metodo non valido"},
        Refusal{"MethodWithBlank", "GE T", "https://api.example.com/", {}, "metodo non valido"},
        Refusal{"MethodNotAscii", "G\xC3\x89T", "https://api.example.com/", {}, "metodo non valido"},
        Refusal{"MethodBeforeHeaders", "GE T", "https://api.example.com/", {{"bad name", "v"}}, "metodo non valido"},
        Refusal{"HeaderNameNotToken", "GET", "https://api.example.com/", {{"bad name", "v"}}, "builder error"},
        Refusal{"HeaderNameEmpty", "GET", "https://api.example.com/", {{"", "v"}}, "builder error"},
        Refusal{"HeaderValueNewline", "GET", "https://api.example.com/", {{"x-a", "1\r\nx-b: 2"}}, "builder error"},
        Refusal{
            "HeaderValueControl", "GET", "https://api.example.com/", {{"x-a", std::string("a\x01")}}, "builder error"},
        Refusal{"HeaderValueDelete", "GET", "https://api.example.com/", {{"x-a", "a\x7f"}}, "builder error"}),
    [](const auto& info) { return info.param.name; });

// ---- requests to the loopback stand-ins ----

class ConnectorFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki({"public.test", "other.test", "evil.test", "localhost.example.com", "local", "internal"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    if (!settings::test_seams) GTEST_SKIP() << "the loopback stand-ins need a build with TESSARY_TEST_SEAMS";
  }

  void start(TlsServer::Handler handler, bool trust_test_authority = true) {
    server_ = std::make_unique<TlsServer>(*pki_, std::move(handler));
    auto seams = std::make_shared<Seams>();
    const unsigned port = static_cast<unsigned>(server_->port());
    for (const char* host : {"public.test", "other.test", "localhost.example.com", "local", "internal"})
      seams->standins.push_back(ResolveEntry{host, port, "127.0.0.1"});
    seams->resolve.push_back(ResolveEntry{"evil.test", port, "127.0.0.1"});
    if (trust_test_authority) seams->ca_file = pki_->ca_file().string();
    seams->head_timeout = std::chrono::milliseconds(700);
    seams->body_timeout = std::chrono::milliseconds(700);
    ctx_.connector_seams = seams;
  }

  // "https://{host}:{port}{path}"
  std::string url(const std::string& path, const std::string& host = "public.test") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }

  static TestPki* pki_;
  std::unique_ptr<TlsServer> server_;
  CommandContext ctx_;
};

TestPki* ConnectorFetch::pki_ = nullptr;

void answer_ok(const RawRequest&, Reply& reply) { reply.send(http_response(200, "ok")); }

TEST_F(ConnectorFetch, HostsThatOnlyLookLocalPassTheTextGuard) {
  start(answer_ok);
  for (const std::string host : {"public.test", "localhost.example.com", "local", "internal"})
    EXPECT_EQ(text_of(fetch(ctx_, "GET", url("/", host))), "HTTP 200\nok") << host;
  EXPECT_EQ(text_of(fetch(ctx_, "GET", "HTTPS://PUBLIC.TEST:" + std::to_string(server_->port()) + "/")),
            "HTTP 200\nok");
}

TEST_F(ConnectorFetch, MethodIsUpperCasedAndAnyTokenIsSent) {
  start(answer_ok);
  for (const char* method : {"patch", "Frob-2", "po\xC5\xBFt" /* long s */})
    ASSERT_EQ(text_of(fetch(ctx_, method, url("/m"))), "HTTP 200\nok") << method;
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[1].method, "FROB-2");
  EXPECT_EQ(seen[2].method, "POST");
}

TEST_F(ConnectorFetch, HeadersGoOutInOrderWithCredentialsFromTheUrl) {
  start(answer_ok);
  const std::string target = "https://us%40er:p%3Ass@public.test:" + std::to_string(server_->port()) + "/v1?q=1";
  auto r = fetch(
      ctx_, "post", target,
      {{"x-a", "1"}, {"Authorization", "Bearer t"}, {"x-a", "2"}, {"Content-Type", "text/plain"}, {"x-empty", ""}},
      R"({"k":1})");
  ASSERT_EQ(text_of(r), "HTTP 200\nok");
  auto seen = server_->requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1?q=1");
  EXPECT_EQ(seen.body, R"({"k":1})");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : seen.headers)
    if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Basic dXNAZXI6cDpzcw=="},  // "us@er:p:ss"
      {"x-a", "1"},
      {"Authorization", "Bearer t"},
      {"x-a", "2"},
      {"Content-Type", "text/plain"},
      {"x-empty", ""},
      {"content-type", "application/json"},
      {"accept", "*/*"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(seen.values("host"), std::vector<std::string>{"public.test:" + std::to_string(server_->port())});
  EXPECT_FALSE(seen.has_header("user-agent"));
}

TEST_F(ConnectorFetch, UserWithoutPasswordKeepsTheColonAndCallerAcceptReplacesTheDefault) {
  start(answer_ok);
  const std::string target = "https://tok@public.test:" + std::to_string(server_->port()) + "/";
  ASSERT_EQ(text_of(fetch(ctx_, "GET", target, {{"Accept", "application/json"}})), "HTTP 200\nok");
  auto seen = server_->requests().at(0);
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Basic dG9rOg=="});  // "tok:"
  EXPECT_EQ(seen.values("accept"), std::vector<std::string>{"application/json"});
}

TEST_F(ConnectorFetch, EmptyBodyIsSentAsJsonAndNullBodyIsNotSent) {
  start(answer_ok);
  ASSERT_EQ(text_of(fetch(ctx_, "DELETE", url("/empty"), {}, std::string())), "HTTP 200\nok");
  ASSERT_EQ(text_of(fetch(ctx_, "DELETE", url("/none"))), "HTTP 200\nok");
  ASSERT_EQ(text_of(fetch(ctx_, "GET", url("/get-with-body"), {}, "q")), "HTTP 200\nok");
  auto seen = server_->requests();
  EXPECT_EQ(seen[0].values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].values("content-length"), std::vector<std::string>{"0"});
  EXPECT_FALSE(seen[1].has_header("content-type"));
  EXPECT_FALSE(seen[1].has_header("content-length"));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "q");
}

TEST_F(ConnectorFetch, AnyStatusIsASuccessAndHeadHasNoBody) {
  start([](const RawRequest& req, Reply& reply) {
    if (req.target == "/missing")
      reply.send(http_response(404, "not found"));
    else if (req.method == "HEAD")
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    else
      reply.send(http_response(500, "boom"));
  });
  EXPECT_EQ(text_of(fetch(ctx_, "GET", url("/missing"))), "HTTP 404\nnot found");
  EXPECT_EQ(text_of(fetch(ctx_, "head", url("/h"))), "HTTP 200\n");
  EXPECT_EQ(text_of(fetch(ctx_, "HEAD", url("/h"), {}, "b")), "HTTP 200\n");
  EXPECT_EQ(server_->requests().back().method, "HEAD");
  EXPECT_EQ(server_->requests().back().body, "b");
  EXPECT_EQ(text_of(fetch(ctx_, "GET", url("/err"))), "HTTP 500\nboom");
}

TEST_F(ConnectorFetch, BodyIsCutAtTheLimitOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(60000, 'a'), std::string(60000, 'a')},
      {std::string(60001, 'a'), std::string(60000, 'a') + kMarker},
      {std::string(59999, 'a') + e_acute, std::string(59999, 'a') + kMarker},  // é would straddle the limit
      {std::string(59998, 'a') + e_acute + "b", std::string(59998, 'a') + e_acute + kMarker},
      {"ok\xFF\xC3(", "ok\xEF\xBF\xBD\xEF\xBF\xBD("},  // invalid bytes become U+FFFD
      {std::string(20001, '\xFF'),
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\xEF\xBF\xBD";
         return s + kMarker;
       }()},                                                           // replacement grows the text past the limit
      {std::string(5 << 20, 'z'), std::string(60000, 'z') + kMarker},  // a large body is read to its end
  };
  size_t index = 0;
  start([&](const RawRequest&, Reply& reply) { reply.send(http_response(200, cases[index].body)); });
  for (; index < cases.size(); ++index)
    EXPECT_EQ(text_of(fetch(ctx_, "GET", url("/b"))), "HTTP 200\n" + cases[index].expected) << "case " << index;
}

TEST_F(ConnectorFetch, AddressGuardRefusesANameThatResolvesToLoopback) {
  start(answer_ok);
  auto r = fetch(ctx_, "GET", url("/", "evil.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kHostRefused);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ConnectorFetch, RedirectsAreFollowedAndEachHopIsChecked) {
  int port = 0;
  start([&](const RawRequest& req, Reply& reply) {
    const std::string p = std::to_string(port);
    auto to = [&](const std::string& where, int status = 302) {
      reply.send(http_response(status, "", "Location: " + where + "\r\n"));
    };
    if (req.target == "/same")
      to("/final");
    else if (req.target == "/see-other")
      to("/final", 303);
    else if (req.target == "/temporary")
      to("/final", 307);
    else if (req.target == "/to-http")
      to("http://public.test:" + p + "/final");
    else if (req.target == "/to-ip")
      to("https://127.0.0.1:" + p + "/final");
    else if (req.target == "/to-evil")
      to("https://evil.test:" + p + "/final");
    else if (req.target == "/to-other")
      to("https://other.test:" + p + "/final");
    else if (req.target.starts_with("/chain/")) {
      const int n = std::stoi(req.target.substr(7));
      if (n == 0)
        reply.send(http_response(200, "end of chain"));
      else
        to("/chain/" + std::to_string(n - 1));
    } else
      reply.send(http_response(200, "final " + req.method + " " + req.body));
  });
  port = server_->port();

  EXPECT_EQ(text_of(fetch(ctx_, "POST", url("/same"), {}, "x")), "HTTP 200\nfinal GET ");
  EXPECT_EQ(text_of(fetch(ctx_, "PUT", url("/see-other"), {}, "x")), "HTTP 200\nfinal GET ");
  EXPECT_EQ(text_of(fetch(ctx_, "POST", url("/temporary"), {}, "x")), "HTTP 200\nfinal POST x");
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/to-http"))), "solo https");
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/to-ip"))), kHostRefused);
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/to-evil"))), kHostRefused);

  EXPECT_EQ(text_of(fetch(ctx_, "GET", url("/chain/10"))), "HTTP 200\nend of chain");
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/chain/11"))),
            "error following redirect for url (" + url("/chain/1") + ")");

  // Credentials do not follow a redirect to another host; other headers do.
  const std::string with_user = "https://u:p@public.test:" + std::to_string(port) + "/to-other";
  EXPECT_EQ(text_of(fetch(ctx_, "GET", with_user, {{"Authorization", "Bearer t"}, {"x-trace", "1"}})),
            "HTTP 200\nfinal GET ");
  auto last = server_->requests().back();
  EXPECT_EQ(last.values("host"), std::vector<std::string>{"other.test:" + std::to_string(port)});
  EXPECT_FALSE(last.has_header("authorization"));
  EXPECT_EQ(last.values("x-trace"), std::vector<std::string>{"1"});
}

TEST_F(ConnectorFetch, FailuresOfTheExchangeHaveTheirTexts) {
  start([](const RawRequest& req, Reply& reply) {
    if (req.target == "/slow-head") {
      reply.pause(std::chrono::seconds(10));
      reply.send(http_response(200, "late"));
    } else if (req.target == "/stalled-body") {
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst part");
      reply.pause(std::chrono::seconds(10));
    } else if (req.target == "/broken-body") {
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst part");
    }
  });
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(error_of(fetch(ctx_, "GET", "https://u:p@public.test:" + port + "/slow-head#f")),
            "error sending request for url (https://public.test:" + port + "/slow-head)");
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/stalled-body"))), "request or response body error");
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/broken-body"))), "request or response body error");
}

TEST_F(ConnectorFetch, UntrustedCertificateOrNoServerIsASendingError) {
  start(answer_ok, /*trust_test_authority=*/false);
  EXPECT_EQ(error_of(fetch(ctx_, "GET", url("/tls"))), "error sending request for url (" + url("/tls") + ")");
  EXPECT_TRUE(server_->requests().empty());

  auto seams = std::make_shared<Seams>(*ctx_.connector_seams);
  const unsigned closed_port = static_cast<unsigned>(server_->port());
  server_.reset();  // nothing listens there any more
  seams->standins = {ResolveEntry{"public.test", closed_port, "127.0.0.1"}};
  ctx_.connector_seams = seams;
  const std::string target = "https://public.test:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(error_of(fetch(ctx_, "GET", target)), "error sending request for url (" + target + ")");
}

TEST(ConnectorSeams, OtherBuildsIgnoreThem) {
  if (settings::test_seams) GTEST_SKIP() << "only a build without TESSARY_TEST_SEAMS ignores the seams";
  TestPki pki({"public.test"});
  TlsServer server(pki, answer_ok);
  auto seams = std::make_shared<Seams>();
  seams->standins.push_back(ResolveEntry{"public.test", static_cast<unsigned>(server.port()), "127.0.0.1"});
  seams->ca_file = pki.ca_file().string();
  CommandContext ctx;
  ctx.connector_seams = seams;
  ::setenv("TESSARY_TEST_CONNECTOR_STANDINS", "public.test:443:127.0.0.1", 1);
  EXPECT_EQ(connector::seams_from_environment(), nullptr);
  ::unsetenv("TESSARY_TEST_CONNECTOR_STANDINS");
  const std::string target = "https://public.test:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(error_of(fetch(ctx, "GET", target)), "error sending request for url (" + target + ")");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnectorSeams, TestBuildReadsTheEnvironment) {
  if (!settings::test_seams) GTEST_SKIP() << "only a build with TESSARY_TEST_SEAMS reads them";
  ::setenv("TESSARY_TEST_CONNECTOR_STANDINS", "Api.Test:443:127.0.0.1,bad-entry,v6.test:8443:[::1]", 1);
  ::setenv("TESSARY_TEST_CONNECTOR_HEAD_TIMEOUT_MS", "250", 1);
  auto seams = connector::seams_from_environment();
  ::unsetenv("TESSARY_TEST_CONNECTOR_STANDINS");
  ::unsetenv("TESSARY_TEST_CONNECTOR_HEAD_TIMEOUT_MS");
  ASSERT_NE(seams, nullptr);
  ASSERT_EQ(seams->standins.size(), 2u);
  EXPECT_EQ(seams->standins[0].host, "api.test");
  EXPECT_EQ(seams->standins[0].port, 443u);
  EXPECT_EQ(seams->standins[1].address, "::1");
  EXPECT_EQ(seams->head_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(seams->body_timeout, std::chrono::milliseconds(45000));
  EXPECT_EQ(connector::seams_from_environment(), nullptr);  // nothing set: nothing overridden
}

}  // namespace
}  // namespace tessary::bridge
