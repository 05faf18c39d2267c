#pragma once
// The HTTP(S) set-up every loopback service shares. A service names where it listens
// and, optionally, a certificate and key; it gets a cpp-httplib server that speaks
// TLS when given both, and otherwise plain HTTP on a loopback address only. Every
// server made here sets TCP_NODELAY (accepted sockets inherit it from the listening
// one on Linux), keeps connections alive without a request cap, bounds request
// bodies (413 with a JSON error) and turns any bodiless refusal into a JSON error.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::server_common {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::size_t max_body = 1u << 20;
  // Each kept-alive connection holds a worker while it lasts, so the pool bounds
  // how many clients are served at once.
  int threads = 256;
  std::time_t keep_alive_seconds = 60;
  std::time_t io_timeout_seconds = 30;
};

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// "HOST:PORT" or "[V6]:PORT" into options.host and options.port.
std::expected<void, std::string> parse_listen(std::string_view text, ServerOptions& options);

// Reads the shared flags (--listen HOST:PORT, --cert FILE, --key FILE) at argv[i];
// returns true and advances i when argv[i] is one of them.
std::expected<bool, std::string> take_server_flag(int argc, char** argv, int& i, ServerOptions& options);

struct BoundServer {
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  bool tls = false;
  std::string base_url() const;  // e.g. "https://127.0.0.1:8793"
};

// Builds and binds the server; refuses plain HTTP off loopback, half a TLS pair,
// unreadable certificate files and a port already taken.
std::expected<BoundServer, std::string> bind_server(const ServerOptions& options);

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Threads
// started afterwards inherit the mask, so only the stop thread of
// `serve_until_signal` takes the stop signals: call it from main before any other
// thread starts.
void block_stop_signals();

// Serves until SIGINT or SIGTERM (blocking them first, as block_stop_signals).
// Once stopped, the server waits for every connection's worker; with a `grace`, a
// stop that has not ended the serving within it ends the process (status 0).
bool serve_until_signal(httplib::Server& server, std::optional<std::chrono::milliseconds> grace = std::nullopt);

// A refusal with a JSON body {"error": {"code": status, "message": message}}.
void json_error(httplib::Response& res, int status, std::string_view message);

// A JSON body; `res.status` is left as the caller set it (200 by default).
void json_reply(httplib::Response& res, const nlohmann::json& body);

// The request body as a JSON object, or a 400/415 JSON refusal written into `res`.
std::optional<nlohmann::json> json_object_body(const httplib::Request& req, httplib::Response& res);

}  // namespace tessary::server_common
