// tessary-chat-service: the loopback chat service. Speaks the OpenAI API (chat
// completions and the model list, under /api and /v1) and answers from a script file,
// from an upstream OpenAI-compatible server, or with 503 when it has neither.

#include "catalog_models.hpp"
#include "common/http.hpp"
#include "http_server.hpp"
#include "options.hpp"
#include "service.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace tessary::chat_service;

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }

  ServiceConfig config;
  config.keys = options->keys;
  if (options->cloud_keys) config.cloud_keys = std::make_shared<CloudKeys>(*options->cloud_keys);
  if (options->script) {
    auto script = Script::load(*options->script);
    if (!script) {
      std::fprintf(stderr, "%s\n", script.error().c_str());
      return 2;
    }
    config.script = std::move(*script);
  }
  if (options->upstream) {
    const char* key = std::getenv("TESSARY_UPSTREAM_KEY");
    auto upstream = parse_upstream(*options->upstream, key ? key : "");
    if (!upstream) {
      std::fprintf(stderr, "%s\n", upstream.error().c_str());
      return 2;
    }
    config.upstream = std::move(*upstream);
  }
  if (!options->models.empty())
    config.models = options->models;
  else if (config.script && !config.script->models().empty())
    config.models = config.script->models();
  else
    config.models.assign(catalog_models.begin(), catalog_models.end());

  // SIGINT and SIGTERM stop the server from a thread of their own; every other
  // thread, started after this, inherits the blocked mask.
  tessary::server_common::block_stop_signals();

  // Paced streams, and kept-alive connections while they last, hold a worker each;
  // messages may carry whole attachments.
  http::Options server_options;
  server_options.host = options->host;
  server_options.port = options->port;
  server_options.threads = 128;
  server_options.max_body = 64u << 20;
  server_options.io_timeout = std::chrono::seconds(60);
  ChatService service(std::move(config));
  service.configure(server_options);
  auto server =
      http::Server::listen(std::move(server_options),
                           [&service](const http::Request& req, http::Response& res) { service.handle(req, res); });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }

  const bool v6 = options->host.find(':') != std::string::npos;
  std::printf("tessary-chat-service listening on http://%s%s%s:%d\n", v6 ? "[" : "", options->host.c_str(),
              v6 ? "]" : "", (*server)->port());
  std::fflush(stdout);

  // Idle kept-alive connections close at once on a stop; a stream runs to its end,
  // given a moment before the process ends anyway.
  (*server)->serve_until_signal(std::chrono::seconds(1));
  return 0;
}
