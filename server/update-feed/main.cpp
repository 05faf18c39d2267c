// tessary-update-feed: the update feed on loopback, for tests and for trying an
// update by hand. Serves the files of one folder over HTTPS (the release manifest
// at /dl/latest.json and the archives it names); `publish` writes such a folder.
//
//   tessary-update-feed --root DIR --cert feed.pem --key feed.key [--listen 127.0.0.1:8791]
//
// Only loopback addresses are accepted. Each request is logged to standard error as
// "GET <path> <status>"; once the port is bound, "listening on https://<host>:<port>"
// goes to standard output.
#include "common/http.hpp"

#include <httplib.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace {

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int usage() {
  std::cerr << "usage: tessary-update-feed --root DIR --cert CERT.pem --key KEY.pem [--listen HOST:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, cert, key, listen = "127.0.0.1:8791";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--root")
      root = value;
    else if (arg == "--cert")
      cert = value;
    else if (arg == "--key")
      key = value;
    else if (arg == "--listen")
      listen = value;
    else
      return usage();
  }
  if (root.empty() || cert.empty() || key.empty()) return usage();
  if (!std::filesystem::is_directory(root)) {
    std::cerr << "tessary-update-feed: " << root << " is not a folder\n";
    return 2;
  }

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);
  if (!is_loopback(host) || port <= 0 || port > 65535) {
    std::cerr << "tessary-update-feed: listens on a loopback address only (127.0.0.0/8, ::1)\n";
    return 2;
  }

  // The shared set-up: TCP_NODELAY, keep-alive without a request cap.
  tessary::server_common::ServerOptions options;
  options.host = host;
  options.port = port;
  options.cert_file = cert;
  options.key_file = key;
  auto bound = tessary::server_common::bind_server(options);
  if (!bound) {
    std::cerr << "tessary-update-feed: " << bound.error() << "\n";
    return 1;
  }
  httplib::Server& server = *bound->server;
  // The mount point refuses paths that leave the folder.
  if (!server.set_mount_point("/", root)) {
    std::cerr << "tessary-update-feed: cannot serve " << root << "\n";
    return 1;
  }
  server.set_file_extension_and_mimetype_mapping("json", "application/json");
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stderr);
  });
  std::printf("listening on https://%s:%d\n",
              host.find(':') == std::string::npos ? host.c_str() : ("[" + host + "]").c_str(), port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
