#pragma once
// A loopback HTTPS server for the connector tests, with a certificate
// authority made at test time. It records each request as it arrived on the
// wire (header order and repeats included) and lets a handler answer with any
// bytes, slowly or not at all.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::test {

// A test authority and one server certificate for the given DNS names.
class TestPki {
 public:
  explicit TestPki(const std::vector<std::string>& dns_names);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::filesystem::path ca_file_;
};

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  bool has_header(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

class TlsServer;

// What a handler writes with. Writes after the client went away are ignored.
class Reply {
 public:
  void send(std::string_view bytes);
  // Waits up to `d`; returns early (false) when the server is stopping.
  bool pause(std::chrono::milliseconds d);

 private:
  friend class TlsServer;
  Reply(SSL* ssl, TlsServer& server) : ssl_(ssl), server_(server) {}
  SSL* ssl_;
  TlsServer& server_;
};

// "HTTP/1.1 {status}" with a Content-Length and Connection: close.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});

class TlsServer {
 public:
  using Handler = std::function<void(const RawRequest&, Reply&)>;
  TlsServer(const TestPki& pki, Handler handler);
  ~TlsServer();

  int port() const { return port_; }
  std::vector<RawRequest> requests() const;

 private:
  friend class Reply;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tessary::test
