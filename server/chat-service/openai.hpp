#pragma once
// The OpenAI chat-completions wire format, as far as the service speaks it.

#include <nlohmann/json.hpp>

#include <string>

namespace tessary::chat_service::openai {

// Objects keep the order of their fields as written, as OpenAI's own replies do.
using json = nlohmann::ordered_json;

// {"error": {"message", "type", "code"}}: the body of every refusal of the service's own.
std::string error_body(const std::string& message, const std::string& type, const std::string& code);

// One streamed chunk object; `delta` is the first choice's delta, `finish_reason` null when empty.
json chunk(const std::string& id, const std::string& model, long long created, json delta,
                     const std::string& finish_reason = "");

// A whole reply object.
json completion(const std::string& id, const std::string& model, long long created,
                          const std::string& content, const std::string& finish_reason, int pieces);

// "data: <json>\n\n", the server-sent-event form of a chunk.
std::string event(const json& chunk);

// The text of the last message whose role is "user": a string content, or the text
// parts of a content array joined. "" when there is none.
std::string last_user_message(const nlohmann::json& messages);

// A fresh completion id, "chatcmpl-" followed by a number.
std::string next_id();

}  // namespace tessary::chat_service::openai
