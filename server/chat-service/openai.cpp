/*
 * Builds the OpenAI chat-completions JSON the service sends: error bodies, whole replies, streamed
 * chunks with their server-sent-event lines, and the model list, all as ordered_json so fields
 * keep the order written. completion and ContentEvents write text directly instead of building
 * objects. Both rely on append_string giving the bytes the JSON library would dump, so their
 * output matches the object-based functions. On the request side, the helpers read the last user
 * message and count prompt tokens by cutting each message's text with cut_reply in word mode, the
 * unit replies are counted in. next_id numbers completions from one process-wide atomic counter.
 */
#include "openai.hpp"

#include "script.hpp"

#include <algorithm>
#include <atomic>

namespace tessary::chat_service::openai {

using json = nlohmann::ordered_json;

namespace {

// total_tokens is derived, never stored: 12 prompt and 5 completion tokens give 17.
json usage_object(Usage usage) {
  return {{"prompt_tokens", usage.prompt_tokens},
          {"completion_tokens", usage.completion_tokens},
          {"total_tokens", usage.prompt_tokens + usage.completion_tokens}};
}

// The text of one message's content: a string, or the text parts of an array joined.
std::string message_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  // Text parts are joined with nothing between them, so parts "Hello" and "world" give
  // "Helloworld". Null, numbers, objects and arrays without text parts give "".
  std::string text;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", nlohmann::json()) == "text" && part.contains("text") &&
          part["text"].is_string())
        text += part["text"].get<std::string>();
  return text;
}

}  // namespace

std::string error_body(const std::string& message, const std::string& type, const std::string& code,
                       const std::string& param) {
  // An empty param becomes JSON null; dumping with replace turns invalid UTF-8 in the message into
  // replacement characters instead of throwing.
  return json{
      {"error",
       {{"message", message}, {"type", type}, {"param", param.empty() ? json(nullptr) : json(param)}, {"code", code}}}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

json chunk(const std::string& id, const std::string& model, long long created, json delta,
           const std::string& finish_reason) {
  return json{
      {"id", id},
      {"object", "chat.completion.chunk"},
      {"created", created},
      {"model", model},
      {"choices", json::array({{{"index", 0},
                                {"delta", std::move(delta)},
                                {"finish_reason", finish_reason.empty() ? json(nullptr) : json(finish_reason)}}})}};
}

json usage_chunk(const std::string& id, const std::string& model, long long created, Usage usage) {
  return json{{"id", id},       {"object", "chat.completion.chunk"}, {"created", created},
              {"model", model}, {"choices", json::array()},          {"usage", usage_object(usage)}};
}

// The fields are written in the order, and with the compact spacing, that the JSON library dumps
// them. Unlike chunk, finish_reason is always written as a string here, never as null.
std::string completion(const std::string& id, const std::string& model, long long created, std::string_view content,
                       const std::string& finish_reason, Usage usage) {
  std::string out;
  // The reservation is the fixed text's rough size plus the two strings that can be long.
  out.reserve(256 + content.size() + model.size());
  out += "{\"id\":";
  append_string(out, id);
  out += ",\"object\":\"chat.completion\",\"created\":";
  out += std::to_string(created);
  out += ",\"model\":";
  append_string(out, model);
  out += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
  append_string(out, content);
  out += "},\"finish_reason\":";
  append_string(out, finish_reason);
  out += "}],\"usage\":{\"prompt_tokens\":";
  out += std::to_string(usage.prompt_tokens);
  out += ",\"completion_tokens\":";
  out += std::to_string(usage.completion_tokens);
  out += ",\"total_tokens\":";
  out += std::to_string(usage.prompt_tokens + usage.completion_tokens);
  out += "}}";
  return out;
}

json model_entry(const std::string& id) {
  return json{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "tessary"}};
}

json model_list(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids) data.push_back(model_entry(id));
  return json{{"object", "list"}, {"data", std::move(data)}};
}

std::string event(const json& chunk) {
  // Invalid UTF-8 from a script is replaced rather than failing the whole stream.
  return "data: " + chunk.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

ContentEvents::ContentEvents(const std::string& id, const std::string& model, long long created) {
  // Renders one real event with empty content and splits it around that value, so head_ and tail_
  // are exactly what the library writes on either side of it. This depends on the dump containing
  // the delta field spelt as searched for.
  const std::string whole = event(chunk(id, model, created, {{"content", ""}}));
  constexpr std::string_view field = "\"delta\":{\"content\":";
  const std::size_t at = whole.find(field) + field.size();
  head_ = whole.substr(0, at);
  tail_ = whole.substr(at + 2);  // past the empty text ""
}

void append_string(std::string& out, std::string_view text) {
  // Plain ASCII without quotes, backslashes or control characters needs no escaping
  // (the common case).
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    // Dumping the text as a JSON string value applies the quoting, escaping and invalid-UTF-8
    // replacement that the dumped objects use.
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// head_ ends just after "content":, so the escaped piece followed by tail_ completes the event.
// For the piece abc this gives the bytes event(chunk(..., {{"content", "abc"}})) would.
void ContentEvents::append(std::string& out, std::string_view piece) const {
  out += head_;
  append_string(out, piece);
  out += tail_;
}

std::string last_user_message(const nlohmann::json& messages) {
  if (!messages.is_array()) return {};
  // Walking from the end finds the latest user message. Entries that are not objects, or that have
  // another role, are skipped, so a trailing assistant message does not hide it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", nlohmann::json()) != "user") continue;
    return message_text(it->value("content", nlohmann::json()));
  }
  return {};
}

int prompt_tokens(const nlohmann::json& messages) {
  int count = 0;
  if (!messages.is_array()) return count;
  for (const auto& message : messages)
    if (message.is_object()) {
      const std::string text = message_text(message.value("content", nlohmann::json()));
      // One token per word with its trailing blanks: "Hi there" cuts into "Hi " and "there" and
      // counts 2. A message without text counts 0.
      count += static_cast<int>(cut_reply(text, 0).size());
    }
  return count;
}

std::string next_id() {
  // The counter is shared by all threads and starts at zero, so ids in one process run chatcmpl-1,
  // chatcmpl-2 and so on without repeats.
  static std::atomic<unsigned long long> counter{0};
  return "chatcmpl-" + std::to_string(++counter);
}

}  // namespace tessary::chat_service::openai
