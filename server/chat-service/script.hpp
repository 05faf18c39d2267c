#pragma once
// Scripted replies: rules matched against the last user message of a request.
//
// A script file is a JSON object {"rules": [RULE, ...], "models": [NAME, ...]}; the
// optional "models" names the models the service offers (see ServiceConfig). Rules
// are tried in order and the first that matches answers. RULE fields (all optional
// but "reply" or "status"):
//   "match"     text the last user message must contain (ASCII case is ignored);
//               absent or "": any message
//   "model"     the request's model must be exactly this
//   "reply"     the reply text; "{model}" becomes the request's model and "{message}"
//               the last user message as received
//   "chunk"     how the reply is cut into streamed pieces: "word" (default: each word
//               with the blanks after it) or a number of characters per piece
//   "delay_ms"  pause before each piece (default 0)
//   "times"     the rule answers this many requests, then is passed over
//   "status", "body"    refuse: answer with this HTTP status and body text
//   "break_after"       cut the connection after this many pieces (no end of stream)
//   "no_final_newline"  true: the last piece's data line goes out without its line
//                       feed and the stream ends there, without "[DONE]"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::chat_service {

struct Rule {
  std::string match;
  std::optional<std::string> model;
  std::string reply;
  std::size_t chunk_chars = 0;  // 0: cut by words
  int delay_ms = 0;
  std::optional<int> times;
  std::optional<int> status;
  std::string body;
  std::optional<int> break_after;
  bool no_final_newline = false;
};

class Script {
 public:
  // Reads and checks a script file; the error names the file and what is wrong.
  static std::expected<Script, std::string> load(const std::string& path);
  static std::expected<Script, std::string> parse(const std::string& text);

  // The first rule that matches and still has uses left, counting the use; null when
  // none. The rule lives as long as the script. Safe to call from several request
  // threads at once.
  const Rule* pick(const std::string& model, const std::string& last_user_message);

  const std::vector<std::string>& models() const { return models_; }

 private:
  std::vector<Rule> rules_;
  std::vector<std::string> models_;
  std::shared_ptr<std::vector<std::atomic<int>>> used_;
};

// The reply's text cut into pieces as the rule says, as views into `text`, one after
// the other with nothing left out. Cuts fall between UTF-8 characters only.
std::vector<std::string_view> cut_reply(std::string_view text, std::size_t chunk_chars);

// The reply text with "{model}" and "{message}" filled in.
std::string fill_reply(const std::string& reply, const std::string& model, const std::string& message);

}  // namespace tessary::chat_service
