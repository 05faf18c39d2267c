#pragma once
// The chat service's endpoints, an OpenAI-compatible API under both "/api" (the
// page's path) and "/v1" (what OpenAI clients expect):
//   POST {prefix}/chat/completions   a reply, whole or streamed as server-sent events
//   GET  {prefix}/models             the models offered
//   GET  {prefix}/models/{id}        one of them
// Every refusal carries OpenAI's error object; an unknown path answers 404 and a known
// path asked with another method 405. Each endpoint is one row of the route table, so
// further endpoints join as further rows of the same program.

#include "cloud_keys.hpp"
#include "http_server.hpp"
#include "script.hpp"
#include "upstream.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::chat_service {

struct ServiceConfig {
  std::optional<Script> script;
  std::optional<Upstream> upstream;
  std::vector<std::string> keys;          // none (and no cloud_keys): any non-empty bearer key
  std::shared_ptr<CloudKeys> cloud_keys;  // the cloud's keys, accepted besides `keys`
  // The models offered: a request naming another (or none) is refused with 404,
  // unless an upstream is relayed, which then judges it. The list shows them first,
  // then the upstream's.
  std::vector<std::string> models;
};

class ChatService {
 public:
  explicit ChatService(ServiceConfig config);

  // Sets what the server adds to every reply (the CORS origin: the page's origin is
  // the app's own scheme), how its own refusals read (OpenAI's error object) and the
  // request log: one line per request, headers (and so the keys) never logged.
  void configure(http::Options& options) const;

  // Answers one request: the CORS preflight, a route, or the refusal of an unknown
  // path (404) or of a known one asked with another method (405).
  void handle(const http::Request& req, http::Response& res);

 private:
  using Handler = void (ChatService::*)(const http::Request&, http::Response&);
  struct Route {
    const char* method;
    std::string path;  // the whole path, or its beginning when `open_end`
    bool open_end;     // any non-empty rest follows, handed over as the request's param
    bool needs_key;
    Handler handler;
  };
  static const std::vector<Route>& routes();

  // True when the request carries an accepted bearer key; otherwise answers 401.
  bool authorize(const http::Request& req, http::Response& res) const;
  bool offers(const std::string& model) const;

  void chat_completions(const http::Request& req, http::Response& res);
  void list_models(const http::Request& req, http::Response& res);
  void get_model(const http::Request& req, http::Response& res);

  struct Answer {
    std::string model;
    std::string message;
    bool stream = false;
    bool include_usage = false;
    std::optional<int> max_tokens;
    int prompt_tokens = 0;
  };
  void answer_from_rule(const Rule& rule, const Answer& answer, http::Response& res);

  ServiceConfig config_;
};

}  // namespace tessary::chat_service
