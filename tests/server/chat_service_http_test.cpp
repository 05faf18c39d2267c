// The chat service's HTTP framing, spoken byte by byte over a raw socket: requests
// split across writes or sent back to back, bodies given by length or in chunks,
// "Expect: 100-continue", HTTP/1.0 clients, HEAD, encoded paths, and the refusals
// of requests it cannot read. Each exchange ends with the service closing the
// connection, so the whole conversation is what the client read until then.

#include "../support/service_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// TESSARY_BINARY_DIR comes from the build, so the test runs the service binary it was built with.
const std::string service_binary = std::string(TESSARY_BINARY_DIR) + "/bin/tessary-chat-service";
const std::string body = R"({"model":"tessary-silvant-vl7","messages":[{"role":"user","content":"x"}]})";
const std::string stream_body =
    R"({"model":"tessary-silvant-vl7","messages":[{"role":"user","content":"x"}],"stream":true})";

// Builds a complete request whose Content-Length matches content. head_extra goes after the fixed
// headers and before the blank line. With head_extra empty, an HTTP/1.1 connection stays open for
// a further request.
std::string post(const std::string& head_extra, const std::string& content = body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(content.size()) + "\r\n" + head_extra + "\r\n" + content;
}

// Keeps everything up to and including the first blank line (the +4 covers "\r\n\r\n"), so the
// body can be sent later.
std::string head_only(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

// One step of a conversation: bytes to send, or a text to wait for in what the
// service has written so far.
struct Step {
  enum Kind { send, wait_for } kind;
  std::string text;
};

// Connects to the loopback port on construction. A failed connect is kept in connected_ and makes
// run fail. The 5 s receive time-out turns a stalled service into a failed recv instead of a hang.
class Conversation {
 public:
  explicit Conversation(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Conversation() { ::close(fd_); }

  // Runs the steps, then reads until the service closes; false on a time-out.
  bool run(const std::vector<Step>& steps) {
    if (!connected_) return false;
    for (const Step& step : steps) {
      if (step.kind == Step::send) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error rather than raise SIGPIPE. A
        // short send also counts as failure.
        if (::send(fd_, step.text.data(), step.text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.text.size()))
          return false;
        // The next piece leaves in a segment of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        while (read_.find(step.text) == std::string::npos)
          if (!read_some()) return false;
      }
    }
    // Drains until recv stops. Only an orderly close (recv returning 0) makes run succeed; a
    // time-out leaves closed_ false.
    while (read_some()) {
    }
    return closed_;
  }
  const std::string& text() const { return read_; }

  // The status of every reply read, in order.
  std::vector<int> statuses() const {
    std::vector<int> out;
    for (std::size_t at = 0; (at = read_.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
      out.push_back(std::stoi(read_.substr(at + 9, 3)));
    return out;
  }

 private:
  // A return of 0 means the service closed. A negative one (time-out or error) stops reading
  // without marking the connection closed.
  bool read_some() {
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) read_.append(buffer, static_cast<std::size_t>(got));
    if (got == 0) closed_ = true;
    return got > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string read_;
};

TEST(ChatServiceHttp, ReadsRequestsHoweverTheyArriveAndRefusesWhatItCannotRead) {
  const fs::path script = fs::temp_directory_path() / ("chat-http-" + std::to_string(getpid()) + ".json");
  std::ofstream(script) << R"({"rules":[{"reply":"ok"}]})";
  // Port 0 lets the service pick a free port, read back with service.port(). The script has a
  // single rule replying "ok".
  tessary::test_support::ServiceProcess service({service_binary, {"--listen", "127.0.0.1:0", "--script", script}});

  const std::string close = "Connection: close\r\n";
  // 9000 characters exceed the 8 KiB the request-line case expects to be refused with 414.
  const std::string long_path(9000, 'a');
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> statuses;
    std::vector<std::string> has = {};
    std::vector<std::string> lacks = {};
  };
  // In the split case the pieces are bytes 0–10, 10–70, 70 up to ten bytes before the end, and the
  // last ten. The 20 ms pause after each send keeps them apart. 67108865 is 64 MiB plus one byte
  // and is refused from the head alone.
  const std::vector<Case> cases = {
      {"two requests in one write", {{Step::send, post("") + post(close)}}, {200, 200}},
      {"a request cut inside its request line, a header and its body",
       {{Step::send, post(close).substr(0, 10)},
        {Step::send, post(close).substr(10, 60)},
        {Step::send, post(close).substr(70, post(close).size() - 80)},
        {Step::send, post(close).substr(post(close).size() - 10)}},
       {200},
       {"\"content\":\"ok\""}},
      {"a chunked body",
       {{Step::send,
         "POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer k\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n" +
             [] {
               // The first chunk holds all but the last five bytes; its hex size carries an
               // extension ";note=1" that must be skipped. A chunk of size 5 holds the rest, and a
               // zero chunk ends the body.
               char size[16];
               std::snprintf(size, sizeof size, "%zx", body.size() - 5);
               return std::string(size) + ";note=1\r\n" + body.substr(0, body.size() - 5) + "\r\n5\r\n" +
                      body.substr(body.size() - 5) + "\r\n0\r\n\r\n";
             }()}},
       {200},
       {"\"content\":\"ok\""}},
      {"a body sent once the service asks for it",
       {{Step::send, head_only(post("Expect: 100-continue\r\n" + close))},
        {Step::wait_for, "HTTP/1.1 100 Continue\r\n\r\n"},
        {Step::send, body}},
       {100, 200}},
      {"an HTTP/1.0 client, whose connection ends with the reply",
       {{Step::send, "GET /v1/models HTTP/1.0\r\nAuthorization: Bearer k\r\n\r\n"}},
       {200},
       {"Connection: close\r\n", "\"tessary-silvant-vl7\""}},
      {"a stream to an HTTP/1.0 client, without chunks",
       {{Step::send, "POST /v1/chat/completions HTTP/1.0\r\nAuthorization: Bearer k\r\nContent-Length: " +
                         std::to_string(stream_body.size()) + "\r\n\r\n" + stream_body}},
       {200},
       {"\r\n\r\ndata: {", "data: [DONE]\n\n"},
       {"Transfer-Encoding"}},
      {"HEAD",
       {{Step::send, "HEAD /v1/models HTTP/1.1\r\nAuthorization: Bearer k\r\n" + close + "\r\n"}},
       {200},
       {"Content-Length: "},
       {"{"}},
      {"an encoded path",
       {{Step::send,
         "GET /v1/models/tessary%2Dsilvant%2Dvl7 HTTP/1.1\r\nAuthorization: Bearer k\r\n" + close + "\r\n"}},
       {200},
       {"\"id\":\"tessary-silvant-vl7\""}},
      {"a request line that is not one", {{Step::send, "HELLO\r\n\r\n"}}, {400}, {"request_refused"}},
      {"an unknown method", {{Step::send, "BREW /v1/models HTTP/1.1\r\n\r\n"}}, {400}, {"request_refused"}},
      {"an unknown version", {{Step::send, "GET /v1/models HTTP/2.0\r\n\r\n"}}, {400}},
      {"a header line without a colon",
       {{Step::send, "GET /v1/models HTTP/1.1\r\nAuthorization Bearer k\r\n\r\n"}},
       {400}},
      {"a request line over 8 KiB", {{Step::send, "GET /" + long_path + " HTTP/1.1\r\n\r\n"}}, {414}},
      {"a body over the limit, refused before it is sent",
       {{Step::send, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"}},
       {413},
       {"request_too_large"}},
      {"a body given both by length and in chunks",
       {{Step::send,
         "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n"}},
       {400}},
      {"a malformed length", {{Step::send, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"}}, {400}},
  };
  // Each case gets its own connection. A connection left open ends the test, since later cases
  // would be read against the wrong state.
  for (const Case& c : cases) {
    Conversation conversation(service.port());
    ASSERT_TRUE(conversation.run(c.steps)) << c.name << ": the connection stayed open\n" << conversation.text();
    EXPECT_EQ(conversation.statuses(), c.statuses) << c.name << "\n" << conversation.text();
    for (const std::string& text : c.has)
      EXPECT_NE(conversation.text().find(text), std::string::npos) << c.name << ": no " << text;
    for (const std::string& text : c.lacks)
      EXPECT_EQ(conversation.text().find(text), std::string::npos) << c.name << ": has " << text;
  }
  // The script is removed only after the service has run through all the cases.
  fs::remove(script);
}

}  // namespace
