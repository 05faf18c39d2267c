#include "openai.hpp"

#include <atomic>

namespace tessary::chat_service::openai {

using json = nlohmann::ordered_json;

std::string error_body(const std::string& message, const std::string& type, const std::string& code) {
    return json{{"error", {{"message", message}, {"type", type}, {"code", code}}}}.dump();
}

json chunk(const std::string& id, const std::string& model, long long created, json delta,
           const std::string& finish_reason) {
    return json{{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", created},
                {"model", model},
                {"choices",
                 json::array({{{"index", 0},
                               {"delta", std::move(delta)},
                               {"finish_reason", finish_reason.empty() ? json(nullptr) : json(finish_reason)}}})}};
}

json completion(const std::string& id, const std::string& model, long long created, const std::string& content,
                const std::string& finish_reason, int pieces) {
    return json{{"id", id},
                {"object", "chat.completion"},
                {"created", created},
                {"model", model},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                          {"finish_reason", finish_reason}}})},
                {"usage", {{"prompt_tokens", 0}, {"completion_tokens", pieces}, {"total_tokens", pieces}}}};
}

std::string event(const json& chunk) {
    // Invalid UTF-8 from a script is replaced rather than failing the whole stream.
    return "data: " + chunk.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::string last_user_message(const nlohmann::json& messages) {
    if (!messages.is_array()) return {};
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object() || it->value("role", nlohmann::json()) != "user") continue;
        const nlohmann::json content = it->value("content", nlohmann::json());
        if (content.is_string()) return content.get<std::string>();
        std::string text;
        if (content.is_array())
            for (const auto& part : content)
                if (part.is_object() && part.value("type", nlohmann::json()) == "text" && part.contains("text") &&
                    part["text"].is_string())
                    text += part["text"].get<std::string>();
        return text;
    }
    return {};
}

std::string next_id() {
    static std::atomic<unsigned long long> counter{0};
    return "chatcmpl-" + std::to_string(++counter);
}

}  // namespace tessary::chat_service::openai
