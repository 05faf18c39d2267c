#pragma once
// Relaying chat completions to an OpenAI-compatible server (a local llama.cpp or
// Ollama server, or another instance of this service).

#include "http_server.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tessary::chat_service {

struct Upstream {
  std::string origin;       // scheme://host[:port], what httplib::Client takes
  std::string path;         // the API base's path with "/chat/completions" appended
  std::string key;          // bearer key sent upstream; "" sends none
  std::string models_path;  // the API base's path with "/models" appended
};

// REQUIRES: `base` of the form http(s)://host[:port][/path]. The key comes from the
// caller (the environment), never from the page's request.
std::expected<Upstream, std::string> parse_upstream(const std::string& base, const std::string& key);

// Sends the request body upstream and answers `res` with what comes back: a
// successful streamed reply is passed on piece by piece as it arrives; anything
// else (a refusal, a whole reply) is passed on whole with its status. An upstream
// that cannot be reached gives 502; a stream that breaks off upstream breaks off here.
void relay(const Upstream& upstream, const std::string& body, bool stream, http::Response& res);

// The ids of the upstream's model list; an error when it cannot be reached or does not
// answer with a list.
std::expected<std::vector<std::string>, std::string> upstream_models(const Upstream& upstream);

}  // namespace tessary::chat_service
