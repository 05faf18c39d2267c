// The chat service program, started as it is really started, answering a real
// HTTP client on loopback.

#include "../support/service_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests the chat completion service by starting its real binary as a child process on a loopback
// port and talking to it over HTTP. Each test writes a rule script to a temporary file
// (ScriptFile) and starts a Service with command-line options. It then sends requests through
// complete or a raw client, and parses streamed bodies with parse_events to check the pieces, the
// end marker and any unterminated trailing text. run_to_end covers command lines that must make
// the program exit, capturing only its standard error. A Service stops its process in its
// destructor, so each test's services end when the test's scope ends.
const std::string service_binary = std::string(TESSARY_BINARY_DIR) + "/bin/tessary-chat-service";

// Outcome of a run that ends by itself: the exit status, or -1 when the process did not exit
// normally, plus everything it wrote to standard error.
struct Exit {
  int code;
  std::string stderr_text;
};

// One running instance of the service on a free loopback port; stopped with
// SIGTERM when the object goes.
class Service {
 public:
  // process_ is declared before port_, so it is launched first and port_ can be read from it in
  // the same initializer list.
  explicit Service(std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : process_(launch(std::move(args), std::move(extra_env))), port_(process_.port()) {}
  ~Service() {
    // A service that ignores SIGTERM must not hang the suite; the test that
    // stopped it fails instead.
    if (!process_.stop_gently()) ADD_FAILURE() << "the service did not stop on SIGTERM";
  }
  // Copies are deleted because each copy would try to stop the same process again in its
  // destructor.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  // URL prefix of this instance, used by the relay tests to point another instance's --upstream at
  // it.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A fresh client per call, with a ten-second read timeout so a stream that stalls fails the
  // request instead of hanging the suite.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    return c;
  }

 private:
  // Port 0 makes the system choose a free port, so tests can run side by side. The listen pair
  // goes in front of the test's own arguments.
  static tessary::test_support::ServiceLaunch launch(std::vector<std::string> args,
                                                     std::vector<std::string> extra_env) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return {service_binary, std::move(args), std::move(extra_env)};
  }

  tessary::test_support::ServiceProcess process_;
  // Kept as a plain copy so the port can still be read after the process is gone, as the
  // upstream-down tests do.
  int port_ = 0;
};

// Runs the program to its end with the given arguments.
Exit run_to_end(std::vector<std::string> args) {
  std::string command = service_binary;
  for (auto& a : args) command += " '" + a + "'";
  command += " 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  int status = pclose(pipe);
  // pclose returns a wait status; WIFEXITED is false when the program was killed by a signal,
  // which maps to -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Writes {"rules": ...} to a temporary JSON file and deletes it when the object goes, so the file
// lives exactly as long as the services that read it.
class ScriptFile {
 public:
  explicit ScriptFile(const json& rules) {
    // The process id and a per-process counter keep names apart between parallel test processes
    // and between several scripts in one test.
    path_ = fs::temp_directory_path() /
            ("chat-script-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".json");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any service is started with it.
    std::ofstream(path_) << json{{"rules", rules}}.dump();
  }
  ~ScriptFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  // Shared by every ScriptFile in the process; each construction takes the next number.
  static inline int counter_ = 0;
  fs::path path_;
};

// What a request produced, filled in while it runs. status can be 200 while error is not Success
// when the connection breaks in the middle of a body.
struct Reply {
  int status = 0;
  std::string body;
  httplib::Error error = httplib::Error::Success;
  httplib::Headers headers;

  // Returns the first value stored under name, or an empty string when the header is absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one completion request and collects the reply as it arrives.
Reply complete(const Service& service, const json& request, std::optional<std::string> key = "k") {
  httplib::Client client = service.client();
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.emplace("Authorization", "Bearer " + *key);
  req.body = request.dump();
  Reply reply;
  // The lambdas capture reply by reference; they only run inside client.send below, while reply is
  // still alive.
  req.response_handler = [&](const httplib::Response& head) {
    reply.status = head.status;
    reply.headers = head.headers;
    return true;
  };
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    reply.body.append(data, size);
    return true;
  };
  httplib::Response res;
  client.send(req, res, reply.error);
  return reply;
}

// A system message plus one user message. The system text counts toward the prompt token totals
// checked in LimitsTokensAndCountsUsage.
json chat(const std::string& text, bool stream, const std::string& model = "tessary-silvant-vl7") {
  return {{"model", model},
          {"messages", {{{"role", "system"}, {"content", "sii breve"}}, {{"role", "user"}, {"content", text}}}},
          {"stream", stream}};
}

// pieces holds only non-empty content deltas; chunks holds every parsed data event except [DONE];
// done records whether [DONE] was seen.
struct Events {
  std::vector<std::string> pieces;
  std::vector<json> chunks;
  bool done = false;
  std::string rest;  // text after the last line feed
};

// Reads a server-sent-event body the way the page does.
Events parse_events(const std::string& body) {
  Events events;
  std::size_t start = 0;
  for (std::size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = body.substr(start, nl - start);
    if (!line.starts_with("data: ")) continue;
    // Six is the length of the "data: " prefix.
    std::string data = line.substr(6);
    if (data == "[DONE]") {
      events.done = true;
      continue;
    }
    json chunk = json::parse(data);
    events.chunks.push_back(chunk);
    // chunk is a non-const copy, so operator[] on an empty choices array adds null entries instead
    // of throwing. The unmodified copy was already stored in chunks, so the usage-only chunk is
    // kept exactly as received.
    const json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && !delta["content"].get<std::string>().empty())
      events.pieces.push_back(delta["content"]);
  }
  // An unterminated last line stays here unparsed; the no_final_newline fault is checked through
  // it.
  events.rest = body.substr(start);
  return events;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (auto& p : pieces) out += p;
  return out;
}

// The reply is expected back one word per piece, each word carrying the blanks after it, so "va?
// " keeps both spaces. The first chunk names the role and the request's model; the last carries
// finish_reason "stop".
TEST(ChatService, StreamsAScriptedReplyAsServerSentEvents) {
  ScriptFile script(json::array({{{"match", "CIAO"}, {"reply", "Ciao, come va?  Tutto bene."}}, {{"reply", "altro"}}}));
  Service service({"--script", script.path()});
  Reply reply = complete(service, chat("ciao a te", true));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  Events events = parse_events(reply.body);
  EXPECT_EQ(events.pieces, (std::vector<std::string>{"Ciao, ", "come ", "va?  ", "Tutto ", "bene."}));
  EXPECT_TRUE(events.done);
  EXPECT_EQ(events.rest, "");
  ASSERT_GE(events.chunks.size(), 2u);
  EXPECT_EQ(events.chunks.front()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(events.chunks.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(events.chunks.front()["model"], "tessary-silvant-vl7");
}

// chunk 2 cuts every two characters, not bytes: c,i | t,t | à,space | è,space | p,i | ù. Each
// accented letter takes two UTF-8 bytes but counts as one character.
TEST(ChatService, CutsRepliesByCharactersWithoutSplittingUtf8) {
  ScriptFile script(json::array({{{"reply", "città è più"}, {"chunk", 2}}}));
  Service service({"--script", script.path()});
  Events events = parse_events(complete(service, chat("x", true)).body);
  EXPECT_EQ(events.pieces, (std::vector<std::string>{"ci", "tt", "à ", "è ", "pi", "ù"}));
}

// {model} and {message} are filled from the request. The warm-up request sets max_tokens to 1, so
// only the first word of the template, "Sono ", comes back, ended with "length".
TEST(ChatService, AnswersWholeWhenNotStreamed) {
  ScriptFile script(json::array({{{"reply", "Sono {model}: hai scritto «{message}»."}}}));
  Service service({"--script", script.path()});
  Reply reply = complete(service, chat("Ciao", false, "tessary-mote-vk:latest"));
  ASSERT_EQ(reply.status, 200);
  json body = json::parse(reply.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Sono tessary-mote-vk:latest: hai scritto «Ciao».");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");

  // The warm-up request: one token, not streamed.
  json warm_up = {{"model", "tessary-silvant-vl7"},
                  {"messages", {{{"role", "user"}, {"content", "ping"}}}},
                  {"max_tokens", 1},
                  {"stream", false}};
  json short_body = json::parse(complete(service, warm_up).body);
  EXPECT_EQ(short_body["choices"][0]["message"]["content"], "Sono ");
  EXPECT_EQ(short_body["choices"][0]["finish_reason"], "length");
}

// A new Service is started for each case because the keys are fixed on the command line.
TEST(ChatService, ChecksTheBearerKey) {
  ScriptFile script(json::array({{{"reply", "ok"}}}));
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::string> sent;
    int status;
  };
  // With keys configured, only an exact match passes, so "k1x" fails. With no keys, any non-empty
  // bearer value passes, but an empty value ("Bearer ") or no header gets 401.
  const std::vector<Case> cases = {
      {{"k1", "k2"}, "k2", 200},
      {{"k1", "k2"}, "k1", 200},
      {{"k1", "k2"}, "k3", 401},
      {{"k1", "k2"}, "k1x", 401},
      {{"k1", "k2"}, std::nullopt, 401},
      {{}, "anything", 200},
      {{}, "", 401},
      {{}, std::nullopt, 401},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--script", script.path()};
    for (auto& k : c.keys) args.insert(args.end(), {"--key", k});
    Service service(args);
    Reply reply = complete(service, chat("x", false), c.sent);
    EXPECT_EQ(reply.status, c.status) << "keys " << c.keys.size() << ", sent " << c.sent.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(json::parse(reply.body)["error"]["code"], "invalid_api_key");
      // A refusal must not echo a configured key back in its body.
      EXPECT_EQ(reply.body.find("k1"), std::string::npos);
    }
  }
}

// The preflight must succeed without any Authorization header and allow POST and the Authorization
// header from any origin.
TEST(ChatService, AnswersCorsPreflightAndMarksReplies) {
  ScriptFile script(json::array({{{"reply", "ok"}}}));
  Service service({"--script", script.path()});
  httplib::Client client = service.client();
  auto preflight =
      client.Options("/api/chat/completions", {{"Origin", "tessary://localhost"},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);

  // The second pass sends no key and gets a 401, which must still carry the allow-origin header so
  // a browser page can read the error.
  for (auto key : {std::optional<std::string>("k"), std::optional<std::string>()}) {
    Reply reply = complete(service, chat("x", true), key);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  }
}

// Rules are tried in the order written. status/body sends that raw reply, break_after drops the
// connection after that many pieces, and no_final_newline leaves the last event unterminated.
// times 1 lets the first "una volta" rule fire once, after which the next rule with the same match
// answers.
TEST(ChatService, InjectsScriptedFaults) {
  ScriptFile script(json::array({
      {{"match", "rifiuta"}, {"status", 503}, {"body", "Modello in avvio"}},
      {{"match", "spezza"}, {"reply", "uno due tre quattro"}, {"break_after", 2}},
      {{"match", "tronca"}, {"reply", "uno due tre"}, {"no_final_newline", true}},
      {{"match", "una volta"}, {"times", 1}, {"status", 500}, {"body", "{\"error\":\"busy\"}"}},
      {{"match", "una volta"}, {"reply", "ora sì"}},
  }));
  Service service({"--script", script.path()});

  Reply refused = complete(service, chat("rifiuta", true));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Modello in avvio");

  Reply broken = complete(service, chat("spezza", true));
  EXPECT_EQ(broken.status, 200);
  // The headers arrived with 200, but the body ended early, so the client reports a transport
  // error.
  EXPECT_NE(broken.error, httplib::Error::Success);
  Events partial = parse_events(broken.body);
  EXPECT_EQ(partial.pieces, (std::vector<std::string>{"uno ", "due "}));
  EXPECT_FALSE(partial.done);
  Reply broken_whole = complete(service, chat("spezza", false));
  EXPECT_NE(broken_whole.error, httplib::Error::Success);
  // A non-streamed reply is sent only whole, so a break before the end leaves no body at all.
  EXPECT_EQ(broken_whole.body, "");

  Reply cut = complete(service, chat("tronca", true));
  EXPECT_EQ(cut.error, httplib::Error::Success);
  Events unfinished = parse_events(cut.body);
  // The third word's event has no line feed after it, so parse_events counts only two pieces and
  // leaves it in rest.
  EXPECT_EQ(unfinished.pieces, (std::vector<std::string>{"uno ", "due "}));
  EXPECT_FALSE(unfinished.done);
  ASSERT_TRUE(unfinished.rest.starts_with("data: {"));
  EXPECT_EQ(json::parse(unfinished.rest.substr(6))["choices"][0]["delta"]["content"], "tre");

  // A rule with a number of uses: the first attempt fails, the retry gets the reply.
  EXPECT_EQ(complete(service, chat("una volta", true)).status, 500);
  Reply retry = complete(service, chat("una volta", true));
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(joined(parse_events(retry.body).pieces), "ora sì");
}

// With no script and no upstream, every chat request is refused with 503.
TEST(ChatService, RefusesBadRequestsAndAnswers503WithoutAModel) {
  Service bare({});
  Reply none = complete(bare, chat("ciao", true));
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(json::parse(none.body)["error"]["message"].get<std::string>().find("Nessun modello"), std::string::npos);

  ScriptFile script(json::array({{{"match", "solo questo"}, {"reply", "ok"}}}));
  Service scripted({"--script", script.path()});
  // A script whose rules match nothing also answers 503.
  EXPECT_EQ(complete(scripted, chat("altro", true)).status, 503);
  // None of these names a known model, yet each expects 400 rather than 404. The body's shape is
  // therefore checked first: a non-object body, missing messages, non-array messages, non-boolean
  // stream and max_tokens of zero.
  for (const json& bad :
       {json("text"), json{{"model", "m"}}, json{{"messages", "x"}},
        json{{"messages", json::array()}, {"stream", "yes"}}, json{{"messages", json::array()}, {"max_tokens", 0}}})
    EXPECT_EQ(complete(scripted, bad).status, 400) << bad.dump();
}

// The upstream is a scripted instance that demands its own key. The relay gets that key only
// through the TESSARY_UPSTREAM_KEY environment entry, while its clients must present client-key.
TEST(ChatService, RelaysAnUpstreamServer) {
  ScriptFile script(json::array({
      {{"match", "rifiuta"}, {"status", 429}, {"body", "troppe richieste"}},
      {{"match", "spezza"}, {"reply", "a b c"}, {"break_after", 1}},
      {{"reply", "Risposta {model} a monte."}},
  }));
  Service upstream({"--script", script.path(), "--key", "upstream-key"});
  Service relay({"--upstream", upstream.base() + "/api/", "--key", "client-key"},
                {"TESSARY_UPSTREAM_KEY=upstream-key"});

  Reply streamed = complete(relay, chat("ciao", true, "tessary-orvane-vtau"), "client-key");
  ASSERT_EQ(streamed.status, 200);
  Events events = parse_events(streamed.body);
  // The model name shows up inside the reply, which proves the relay passes the client's model
  // through to the upstream.
  EXPECT_EQ(events.pieces, (std::vector<std::string>{"Risposta ", "tessary-orvane-vtau ", "a ", "monte."}));
  EXPECT_TRUE(events.done);

  Reply whole = complete(relay, chat("ciao", false), "client-key");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(json::parse(whole.body)["choices"][0]["message"]["content"], "Risposta tessary-silvant-vl7 a monte.");

  Reply refused = complete(relay, chat("rifiuta", true), "client-key");
  // An upstream error status and body reach the client unchanged.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "troppe richieste");

  Reply broken = complete(relay, chat("spezza", true), "client-key");
  // A broken upstream stream breaks the relay's own stream after the same pieces.
  EXPECT_NE(broken.error, httplib::Error::Success);
  EXPECT_EQ(parse_events(broken.body).pieces, (std::vector<std::string>{"a "}));

  // The relay's own key is checked, and it is never passed upstream.
  EXPECT_EQ(complete(relay, chat("ciao", true), "upstream-key").status, 401);
  // This relay has no keys of its own and no upstream key, so it accepts the client's bearer. The
  // upstream still answers 401, which shows the client's Authorization header is not forwarded;
  // the path without a trailing slash is also accepted.
  Service leaky({"--upstream", upstream.base() + "/api"});
  EXPECT_EQ(complete(leaky, chat("ciao", true), "upstream-key").status, 401);
}

TEST(ChatService, Answers502WhenTheUpstreamIsDown) {
  // The inner scope starts and stops a service only to learn a port where nothing listens any
  // more.
  int port;
  {
    Service gone({});
    port = gone.port();
  }
  Service relay({"--upstream", "http://127.0.0.1:" + std::to_string(port) + "/v1"});
  Reply reply = complete(relay, chat("ciao", true));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json::parse(reply.body)["error"]["code"], "upstream_unreachable");
}

// Each bad command line must make the program exit with status 2 and name the problem on standard
// error. These include non-loopback listen addresses, a port above 65535, a missing port, an
// unreadable script, an unknown rule field, a non-HTTP scheme, an option without a value, an empty
// model and an unknown option.
TEST(ChatService, RejectsABadCommandLine) {
  ScriptFile broken_rule(json::array({{{"match", "x"}, {"replay", "typo"}}}));
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:8790"}, "loopback"},
      {{"--listen", "192.168.1.10:8790"}, "loopback"},
      {{"--listen", "127.0.0.1:99999"}, "bad port"},
      {{"--listen", "127.0.0.1"}, "HOST:PORT"},
      {{"--script", "/nonexistent/script.json"}, "cannot read script"},
      {{"--script", broken_rule.path()}, "unknown field \"replay\""},
      {{"--upstream", "ftp://127.0.0.1/"}, "http or https"},
      {{"--key"}, "needs a value"},
      {{"--model", ""}, "needs a non-empty value"},
      {{"--port", "1"}, "unknown option"},
  };
  for (const Case& c : cases) {
    Exit exit = run_to_end(c.args);
    // The first argument identifies the failing case.
    EXPECT_EQ(exit.code, 2) << c.args[0];
    EXPECT_NE(exit.stderr_text.find(c.says), std::string::npos) << exit.stderr_text;
  }
}

}  // namespace

namespace {

// The models a request names for each entry of the app's catalog.
std::vector<std::string> catalog_model_names() {
  std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/web/gateway/catalog.json");
  json catalog = json::parse(in);
  std::vector<std::string> names;
  for (const auto& entry : catalog["models"])
    names.push_back(entry["engine"].contains("db_id") ? entry["engine"]["db_id"] : entry["id"]);
  return names;
}

// Any failure comes back as a one-element list that names the status (-1 when nothing answered),
// so the comparison prints it instead of the test crashing on the body.
std::vector<std::string> listed_models(const Service& service, const std::string& path = "/v1/models") {
  auto res = service.client().Get(path, {{"Authorization", "Bearer k"}});
  if (!res || res->status != 200) return {"(status " + std::to_string(res ? res->status : -1) + ")"};
  std::vector<std::string> ids;
  json body = json::parse(res->body);
  EXPECT_EQ(body["object"], "list");
  for (const auto& entry : body["data"]) ids.push_back(entry["id"]);
  return ids;
}

// Words with the blanks after them: the service's tokens.
std::size_t cut_pieces(const std::string& text) {
  std::size_t words = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) ++words;
  return words;
}

// OpenAI's error object: all four fields, with the expected code.
void expect_error_object(const std::string& body, const std::string& code, const std::string& context) {
  json parsed = json::parse(body, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << context << ": " << body;
  const json& error = parsed["error"];
  EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty()) << context;
  EXPECT_TRUE(error["type"].is_string()) << context;
  EXPECT_TRUE(error.contains("param")) << context;
  EXPECT_EQ(error["code"], code) << context;
}

}  // namespace

// Three setups: a plain script lists the catalog's models, a script's own models list replaces
// them, and --model options replace the script's list.
TEST(ChatService, OffersItsModelsAndRefusesOthersWith404) {
  ScriptFile plain(json::array({{{"reply", "ok"}}}));
  // A script with a "models" list: written whole, as ScriptFile only writes rules.
  fs::path listing_path = fs::temp_directory_path() / ("chat-models-" + std::to_string(getpid()) + ".json");
  std::ofstream(listing_path)
      << json{{"rules", json::array({{{"reply", "ok"}}})}, {"models", {"scritto-1", "scritto-2"}}}.dump();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> models;
  };
  // These are the model lists each setup must offer, in order, under both /v1/models and
  // /api/models.
  const std::vector<Case> cases = {
      {{"--script", plain.path()}, catalog_model_names()},
      {{"--script", listing_path.string()}, {"scritto-1", "scritto-2"}},
      {{"--script", listing_path.string(), "--model", "a", "--model", "b:latest"}, {"a", "b:latest"}},
  };
  for (const Case& c : cases) {
    Service service(c.args);
    const std::string context = c.args.back();
    EXPECT_EQ(listed_models(service), c.models) << context;
    EXPECT_EQ(listed_models(service, "/api/models"), c.models) << context;
    for (const auto& model : c.models) {
      EXPECT_EQ(complete(service, chat("x", false, model)).status, 200) << model;
      auto one = service.client().Get("/v1/models/" + model, {{"Authorization", "Bearer k"}});
      ASSERT_TRUE(one);
      EXPECT_EQ(one->status, 200);
      EXPECT_EQ(json::parse(one->body)["id"], model);
    }
    // An unknown model, an empty name, a missing model field and a non-string model must all give
    // 404 model_not_found, whether streamed or not.
    for (const json& request :
         {chat("x", true, "gpt-4o"), chat("x", false, ""), json{{"messages", {{{"role", "user"}, {"content", "x"}}}}},
          json{{"model", 7}, {"messages", json::array()}}}) {
      Reply reply = complete(service, request);
      EXPECT_EQ(reply.status, 404) << request.dump();
      expect_error_object(reply.body, "model_not_found", request.dump());
    }
    auto unknown = service.client().Get("/v1/models/gpt-4o", {{"Authorization", "Bearer k"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    expect_error_object(unknown->body, "model_not_found", "GET /v1/models/gpt-4o");
  }
  fs::remove(listing_path);
}

// A known path with the wrong method gets 405 and an Allow header naming the accepted methods. An
// unknown path gets 404 with no Allow header, shown by the empty expected string.
TEST(ChatService, RefusesUnknownPathsAndWrongMethodsWithErrorObjects) {
  ScriptFile script(json::array({{{"reply", "ok"}}}));
  Service service({"--script", script.path()});
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/chat/completions", 405, "POST, OPTIONS"},
      {"PUT", "/api/chat/completions", 405, "POST, OPTIONS"},
      {"DELETE", "/v1/models", 405, "GET, OPTIONS"},
      {"POST", "/v1/models/tessary-silvant-vl7", 405, "GET, OPTIONS"},
      {"POST", "/v1/completions", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/api/chat/completions/x", 404, ""},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    req.body = chat("x", false).dump();
    auto res = service.client().send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    expect_error_object(res->body, c.status == 405 ? "method_not_allowed" : "unknown_url", c.method + " " + c.path);
  }
}

// The scheme word matches in any letter case, and any run of spaces may separate it from the key.
// A missing space, another scheme, a bare scheme or a bare key all get 401.
TEST(ChatService, MatchesTheBearerSchemeInAnyCase) {
  ScriptFile script(json::array({{{"reply", "ok"}}}));
  Service service({"--script", script.path(), "--key", "k1"});
  const std::vector<std::pair<std::string, int>> cases = {
      {"Bearer k1", 200}, {"bearer k1", 200}, {"BEARER k1", 200}, {"bEaReR   k1", 200},
      {"Bearerk1", 401},  {"Basic k1", 401},  {"Bearer", 401},    {"k1", 401},
  };
  for (const auto& [header, status] : cases) {
    auto res = service.client().Post("/v1/chat/completions", {{"Authorization", header}}, chat("x", false).dump(),
                                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << header;
  }
}

// Limits are counted in words. max_completion_tokens wins over max_tokens when both are given (3
// and 1 give "uno "), and a null max_tokens is ignored. usage must count the completion as
// cut_pieces does: "uno due " gives 2, total 5 + 2 = 7.
TEST(ChatService, LimitsTokensAndCountsUsage) {
  ScriptFile script(json::array({{{"reply", "uno due tre quattro"}}}));
  Service service({"--script", script.path()});
  // The prompt: "sii breve" and "a b c", five words.
  auto request = [](bool stream, json extra) {
    json r = chat("a b c", stream);
    r.update(extra);
    return r;
  };
  struct Case {
    json extra;
    std::string content;
    std::string finish;
  };
  const std::vector<Case> cases = {
      {json::object(), "uno due tre quattro", "stop"},
      {{{"max_tokens", 2}}, "uno due ", "length"},
      {{{"max_completion_tokens", 3}}, "uno due tre ", "length"},
      {{{"max_tokens", 3}, {"max_completion_tokens", 1}}, "uno ", "length"},
      {{{"max_tokens", nullptr}, {"max_completion_tokens", 9}}, "uno due tre quattro", "stop"},
  };
  for (const Case& c : cases) {
    json whole = json::parse(complete(service, request(false, c.extra)).body);
    EXPECT_EQ(whole["choices"][0]["message"]["content"], c.content) << c.extra.dump();
    EXPECT_EQ(whole["choices"][0]["finish_reason"], c.finish) << c.extra.dump();
    const int pieces = static_cast<int>(cut_pieces(c.content));
    EXPECT_EQ(whole["usage"], (json{{"prompt_tokens", 5}, {"completion_tokens", pieces}, {"total_tokens", 5 + pieces}}))
        << c.extra.dump();

    // With include_usage, the last chunk carries usage and an empty choices array, so
    // finish_reason has to be read from the chunk before it.
    json asking = c.extra;
    asking["stream_options"] = {{"include_usage", true}};
    Events events = parse_events(complete(service, request(true, asking)).body);
    EXPECT_EQ(joined(events.pieces), c.content) << c.extra.dump();
    EXPECT_TRUE(events.done);
    ASSERT_GE(events.chunks.size(), 2u);
    const json& last = events.chunks.back();
    EXPECT_EQ(last["choices"], json::array());
    EXPECT_EQ(last["usage"]["completion_tokens"], pieces);
    EXPECT_EQ(last["usage"]["prompt_tokens"], 5);
    EXPECT_EQ(events.chunks[events.chunks.size() - 2]["choices"][0]["finish_reason"], c.finish);

    // Without the request for usage, no chunk carries it.
    Events plain = parse_events(complete(service, request(true, c.extra)).body);
    for (const json& chunk : plain.chunks) EXPECT_FALSE(chunk.contains("usage")) << chunk.dump();
  }
  // Each bad object has a single key, which the error's param must name, as checked through
  // bad.begin().key().
  const std::vector<std::pair<json, std::string>> bad_cases = {
      {{{"max_completion_tokens", 0}}, "invalid_max_tokens"},
      {{{"max_completion_tokens", "2"}}, "invalid_max_tokens"},
      {{{"stream_options", "yes"}}, "invalid_stream_options"},
      {{{"stream_options", {{"include_usage", 1}}}}, "invalid_stream_options"},
  };
  for (const auto& [bad, code] : bad_cases) {
    Reply reply = complete(service, request(true, bad));
    EXPECT_EQ(reply.status, 400) << bad.dump();
    expect_error_object(reply.body, code, bad.dump());
    EXPECT_EQ(json::parse(reply.body)["error"]["param"], bad.begin().key()) << bad.dump();
  }
}

// The reply always starts with Authorization and Content-Type. Further requested names are
// lowercased and kept once each in the order first asked, and empty items are dropped. A name that
// is not a valid token, such as "bad header(1)", is not echoed.
TEST(ChatService, AllowsThePreflightsNamedHeaders) {
  Service service({});
  struct Case {
    std::string asked;
    std::string allowed;
  };
  const std::vector<Case> cases = {
      {"authorization, content-type, x-stainless-os, X-Stainless-Retry-Count",
       "Authorization, Content-Type, x-stainless-os, x-stainless-retry-count"},
      {"x-a,x-b ,, x-a", "Authorization, Content-Type, x-a, x-b"},
      {"", "Authorization, Content-Type"},
      {"authorization, bad header(1)", "Authorization, Content-Type"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = {{"Origin", "tessary://localhost"}, {"Access-Control-Request-Method", "POST"}};
    if (!c.asked.empty()) headers.emplace("Access-Control-Request-Headers", c.asked);
    auto res = service.client().Options("/v1/chat/completions", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), c.allowed) << c.asked;
  }
}

// Held in a unique_ptr so the service can be destroyed at a chosen point while the client's
// connection is still open.
TEST(ChatService, KeepsAConnectionAliveAcrossManyRequestsAndStillStopsAtOnce) {
  ScriptFile script(json::array({{{"reply", "ok"}}}));
  auto service = std::make_unique<Service>(std::vector<std::string>{"--script", script.path()});
  httplib::Client client = service->client();
  client.set_keep_alive(true);
  // Every request on the same connection: the server must not close it after a few.
  int connections = 0;
  // The callback runs once for each new socket the client opens, so the count is the number of
  // connections made.
  client.set_socket_options([&connections](socket_t) { ++connections; });
  for (int i = 0; i < 30; ++i) {
    auto res = client.Post("/v1/chat/completions", {{"Authorization", "Bearer k"}}, chat("x", false).dump(),
                           "application/json");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Connection"), "close") << "request " << i;
  }
  EXPECT_EQ(connections, 1);
  // The idle connection stays open while the service is stopped; it still stops
  // (the destructor fails the test when SIGTERM takes seconds).
  service.reset();
}

// The relay lists its own models first, then the upstream's that it does not already have, so
// "tessary-silvant-vl7" appears once. A model only the upstream offers is forwarded there; one
// that neither offers gets 404.
TEST(ChatService, RelaysModelsAndLeavesUnknownModelsToTheUpstream) {
  ScriptFile script(json::array({{{"reply", "dal monte"}}}));
  Service upstream({"--script", script.path(), "--model", "monte-1", "--model", "tessary-silvant-vl7"});
  Service relay({"--upstream", upstream.base() + "/v1", "--model", "locale-1", "--model", "tessary-silvant-vl7"},
                {"TESSARY_UPSTREAM_KEY=k"});
  EXPECT_EQ(listed_models(relay), (std::vector<std::string>{"locale-1", "tessary-silvant-vl7", "monte-1"}));
  auto one = relay.client().Get("/v1/models/monte-1", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);

  Reply relayed = complete(relay, chat("x", false, "monte-1"));
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(json::parse(relayed.body)["choices"][0]["message"]["content"], "dal monte");
  Reply unknown = complete(relay, chat("x", true, "nessuno"));
  EXPECT_EQ(unknown.status, 404);
  expect_error_object(unknown.body, "model_not_found", "relayed");

  // An upstream that is gone leaves our own models listed.
  int port;
  {
    Service gone({});
    port = gone.port();
  }
  Service orphan({"--upstream", "http://127.0.0.1:" + std::to_string(port) + "/v1", "--model", "locale-1"});
  EXPECT_EQ(listed_models(orphan), (std::vector<std::string>{"locale-1"}));
}

TEST(ChatService, StreamsEveryKindOfTextIntact) {
  // Plain ASCII, and every character that JSON escapes, each in pieces of its own.
  const std::string reply = "semplice \"virgolette\" back\\slash a\ncapo\ttab \x01 città 🚀 fine";
  ScriptFile script(json::array({{{"reply", reply}, {"chunk", 3}}}));
  Service service({"--script", script.path()});
  Events events = parse_events(complete(service, chat("x", true)).body);
  EXPECT_EQ(joined(events.pieces), reply);
  EXPECT_TRUE(events.done);

  // The whole reply is written out by hand: it must be the very bytes the JSON
  // library writes for the same object.
  const std::string body = complete(service, chat("x", false)).body;
  // ordered_json keeps keys in the order parsed, so dumping it reproduces the body only if the
  // service wrote compact JSON with the library's key order and escaping.
  const auto whole = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(whole["choices"][0]["message"]["content"], reply);
  EXPECT_EQ(whole.dump(), body);
}
