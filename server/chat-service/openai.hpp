#pragma once
// The OpenAI chat-completions wire format, as far as the service speaks it.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tessary::chat_service::openai {

// Objects keep the order of their fields as written, as OpenAI's own replies do.
using json = nlohmann::ordered_json;

// Token counts of one reply. The service has no tokenizer: a token is a word with the
// blanks after it (how scripted replies are cut by default), and a reply's
// completion tokens are the pieces it sent.
struct Usage {
  int prompt_tokens = 0;
  int completion_tokens = 0;
};

// {"error": {"message", "type", "param", "code"}}: the body of every refusal of the
// service's own; `param` names the request field at fault, null when none.
std::string error_body(const std::string& message, const std::string& type, const std::string& code,
                       const std::string& param = "");

// One streamed chunk object; `delta` is the first choice's delta, `finish_reason` null when empty.
json chunk(const std::string& id, const std::string& model, long long created, json delta,
           const std::string& finish_reason = "");

// The chunk that closes a stream whose request asked for usage: no choices, the counts.
json usage_chunk(const std::string& id, const std::string& model, long long created, Usage usage);

// A whole reply object ({"id", "object": "chat.completion", "created", "model",
// "choices": [{"index", "message", "finish_reason"}], "usage"}), written out as text:
// byte for byte what the JSON library dumps for that object, without building it.
std::string completion(const std::string& id, const std::string& model, long long created, std::string_view content,
                       const std::string& finish_reason, Usage usage);

// One entry of the model list, and the list itself ({"object": "list", "data": [...]}).
json model_entry(const std::string& id);
json model_list(const std::vector<std::string>& ids);

// "data: <json>\n\n", the server-sent-event form of a chunk.
std::string event(const json& chunk);

// Appends `text` as a JSON string, quotes included, exactly as the objects here are
// dumped (invalid UTF-8 replaced). Plain ASCII is copied as it is; anything else goes
// through the JSON library.
void append_string(std::string& out, std::string_view text);

// The events of one stream's content pieces, byte for byte what event(chunk(id,
// model, created, {{"content", piece}})) gives, made from a template so that a piece
// costs the escaping of its own text only, written straight onto the stream's output.
class ContentEvents {
 public:
  ContentEvents(const std::string& id, const std::string& model, long long created);
  void append(std::string& out, std::string_view piece) const;

 private:
  std::string head_;  // up to and with "content":
  std::string tail_;  // after the content's value
};

// The text of the last message whose role is "user": a string content, or the text
// parts of a content array joined. "" when there is none.
std::string last_user_message(const nlohmann::json& messages);

// The prompt's tokens: the words of every message's text, counted as Usage says.
int prompt_tokens(const nlohmann::json& messages);

// A fresh completion id, "chatcmpl-" followed by a number.
std::string next_id();

}  // namespace tessary::chat_service::openai
