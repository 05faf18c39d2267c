/*
 * Shared HTTP plumbing for the services. Command-line flags (--listen, --cert, --key) fill
 * ServerOptions. bind_server builds a cpp-httplib server, HTTPS when given a certificate and
 * otherwise loopback only, with limits and JSON error pages. serve_until_signal runs it until
 * SIGINT or SIGTERM. bind_server must come first, because serve_until_signal only calls
 * listen_after_bind on a socket already bound. Error replies and request bodies go through the
 * JSON helpers at the end.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <csignal>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace tessary::server_common {

using nlohmann::json;

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::expected<void, std::string> parse_listen(std::string_view text, ServerOptions& options) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("bad --listen value \"" + std::string(text) + "\"");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected("bad --listen value \"" + std::string(text) + "\" (HOST:PORT)");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return std::unexpected("bad --listen value \"" + std::string(text) + "\"");
  options.host = host;
  options.port = port;
  return {};
}

// For flags it does not own it returns false and leaves i alone. For its own flags it consumes the
// value and leaves i on it, so the caller's loop increment moves past both.
std::expected<bool, std::string> take_server_flag(int argc, char** argv, int& i, ServerOptions& options) {
  std::string_view flag = argv[i];
  if (flag != "--listen" && flag != "--cert" && flag != "--key") return false;
  if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value");
  std::string value = argv[++i];
  if (flag == "--listen") {
    if (auto ok = parse_listen(value, options); !ok) return std::unexpected(ok.error());
  } else if (flag == "--cert") {
    options.cert_file = value;
  } else {
    options.key_file = value;
  }
  return true;
}

std::string BoundServer::base_url() const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

namespace {

const char* status_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "not signed in";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request address too long";
    case 415: return "unsupported content type";
    case 429: return "too many requests";
    case 503: return "service unavailable";
    // Unlisted codes fall back by class, so 502 becomes "server error" and 409 becomes "request
    // refused".
    default: return status >= 500 ? "server error" : "request refused";
  }
}

bool readable(const std::string& path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

}  // namespace

std::expected<BoundServer, std::string> bind_server(const ServerOptions& options) {
  // Either file alone turns TLS on, and then both are required.
  const bool tls = options.cert_file.has_value() || options.key_file.has_value();
  if (tls && !(options.cert_file && options.key_file))
    return std::unexpected(std::string("--cert and --key go together"));
  if (!tls && !is_loopback_host(options.host))
    return std::unexpected("plain HTTP listens on loopback addresses only, not \"" + options.host +
                           "\" (give --cert and --key for HTTPS)");
  BoundServer bound;
  bound.tls = tls;
  if (tls) {
    if (!readable(*options.cert_file)) return std::unexpected("cannot read certificate " + *options.cert_file);
    if (!readable(*options.key_file)) return std::unexpected("cannot read key " + *options.key_file);
    bound.server = std::make_unique<httplib::SSLServer>(options.cert_file->c_str(), options.key_file->c_str());
  } else {
    bound.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *bound.server;
  if (!server.is_valid()) return std::unexpected(std::string("cannot load the certificate and key"));

  // A zero or negative thread count becomes one worker.
  const int threads = options.threads > 0 ? options.threads : 1;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_tcp_nodelay(true);
  // No cap on requests per connection: a client that keeps its connection is never
  // made to reconnect.
  server.set_keep_alive_max_count(static_cast<std::size_t>(-1));
  server.set_keep_alive_timeout(options.keep_alive_seconds);
  server.set_read_timeout(options.io_timeout_seconds);
  server.set_write_timeout(options.io_timeout_seconds);
  server.set_payload_max_length(options.max_body);
  const std::size_t limit = options.max_body;
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([limit](const httplib::Request&, httplib::Response& res) {
        // A handler that already wrote a body keeps it; only errors without a body, such as those
        // the library raises itself, get a JSON body.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413)
          json_error(res, 413, "request body too large (at most " + std::to_string(limit) + " bytes)");
        else
          json_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    json_error(res, 500, "server error");
  });

  // cpp-httplib listens with a backlog of 5, too short for a burst of clients
  // connecting at once; the socket is remembered here and given a longer one.
  auto listening = std::make_shared<int>(-1);
  // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  server.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });

  int port = options.port;
  // With port 0 the system chooses, and the chosen port is what BoundServer reports.
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) return std::unexpected("cannot listen on " + options.host + ":" + std::to_string(options.port));
  // Calling listen again on the bound socket raises its backlog; if the option callback never ran,
  // *listening is still -1 and the library's backlog stays.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  bound.port = port;
  return bound;
}

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Ignoring SIGPIPE makes a write to a closed connection fail with an error instead of ending the
// process.
void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool serve_until_signal(httplib::Server& server, std::optional<std::chrono::milliseconds> grace) {
  // Blocking first means the worker threads started later inherit the mask, so SIGINT and SIGTERM
  // stay pending for sigwait instead of ending the process.
  block_stop_signals();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread([&server, grace, finished] {
    const sigset_t set = stop_signal_set();
    int signal = 0;
    sigwait(&set, &signal);
    // stop() does nothing before the accept loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
    if (!grace) return;
    // If listen has still not returned when the grace period ends, buffered output is flushed and
    // the process exits with status 0 without running destructors.
    const auto deadline = std::chrono::steady_clock::now() + *grace;
    while (!*finished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!*finished) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }).detach();
  const bool served = server.listen_after_bind();
  *finished = true;
  return served;
}

void json_error(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  json body = {{"error", {{"code", status}, {"message", std::string(message)}}}};
  res.set_content(body.dump(), "application/json");
}

void json_reply(httplib::Response& res, const json& body) {
  // Invalid UTF-8 in strings is replaced during dump instead of throwing.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::optional<json> json_object_body(const httplib::Request& req, httplib::Response& res) {
  auto type = req.get_header_value("Content-Type");
  // A missing Content-Type is accepted. Any type that mentions json passes, and any other gets
  // 415.
  if (!type.empty() && type.find("json") == std::string::npos) {
    json_error(res, 415, "the body must be JSON (Content-Type: application/json)");
    return std::nullopt;
  }
  json body = json::parse(req.body, nullptr, false);
  // Arrays, scalars and unparsable text all get 400.
  if (body.is_discarded() || !body.is_object()) {
    json_error(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

}  // namespace tessary::server_common
