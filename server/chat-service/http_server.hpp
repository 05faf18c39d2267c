#pragma once
// The chat service's HTTP/1.1 server: plain HTTP on a loopback address, connections
// kept alive without a request cap, one worker thread per connection while it lasts.
//
// Written for the service's hot path, a small request answered on a kept-alive
// connection: a request costs one read and its reply one write (head and body leave
// together), where a general-purpose library polls before every read and write and
// asks the socket for both addresses on every request. A streamed reply goes out as
// chunks, each in the write that made it; the socket sends without delay.
//
// What it accepts: a request line "METHOD TARGET HTTP/1.x" with one of the usual
// methods, header lines ending in CRLF (or LF), a body given by Content-Length or
// sent chunked, and "Expect: 100-continue". Refusals of its own, before the handler
// runs, each close the connection: 400 (a request it cannot read), 414 (a request
// line over 8 KiB), 431 (a head over 64 KiB), 413 (a body over the limit). Their
// bodies come from `Options::refusal`, so that the service words them as its others.
// Idle and reading connections time out after `io_timeout` without a byte.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::chat_service::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<Header> headers;
  std::string body;
  std::string param;  // what a route leaves open in the path (set by the router)

  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// Where a streamed body is written; false once the client is gone.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(std::string_view data) = 0;
};

// Writes a streamed body; true when it wrote all of it, false to break the reply
// off (the connection is closed without the body's proper end).
using Provider = std::function<bool(Sink& sink)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string content_type;
  Provider provider;                  // a streamed body, instead of `body`
  std::optional<std::size_t> length;  // a streamed body's length; none: sent chunked
  std::function<void()> on_finish;    // runs once the reply is written or abandoned

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string type);
  void set_stream(std::string type, Provider stream, std::optional<std::size_t> stream_length = std::nullopt);
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::size_t max_body = 1u << 20;
  int threads = 128;  // connections served at once; more wait to be accepted
  std::chrono::seconds io_timeout{60};
  std::vector<Header> default_headers;  // on every reply
  // Fills the body of a refusal made before the handler ran (400, 413, 414, 431),
  // and of one that the handler left without a body (a status of 400 or more).
  std::function<void(Response&)> refusal;
  // Called once per reply, after it was written (or abandoned).
  std::function<void(const Request&, const Response&)> log;
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  // Listens on options.host:options.port; a loopback address only.
  static std::expected<std::unique_ptr<Server>, std::string> listen(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

  // Serves until SIGINT or SIGTERM (which the calling thread, and every thread
  // started after it, must have blocked). On a stop, idle connections close at once
  // and replies under way run to their end; after `grace` the process ends anyway.
  void serve_until_signal(std::chrono::milliseconds grace);

 private:
  struct State;
  Server(std::shared_ptr<State> state, int port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace tessary::chat_service::http
