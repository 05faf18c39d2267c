#include "service.hpp"

#include "openai.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tessary::chat_service {

using nlohmann::json;

namespace {

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void refuse(httplib::Response& res, int status, const std::string& message, const std::string& type,
            const std::string& code) {
    res.status = status;
    res.set_content(openai::error_body(message, type, code), "application/json");
}

bool same_key(const std::string& given, const std::string& accepted) {
    return given.size() == accepted.size() && CRYPTO_memcmp(given.data(), accepted.data(), given.size()) == 0;
}

void pause(long long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

ChatService::ChatService(ServiceConfig config) : config_(std::move(config)) {}

const std::vector<ChatService::Route>& ChatService::routes() {
    static const std::vector<Route> table = {
        {"POST", "/api/chat/completions", true, &ChatService::chat_completions},
    };
    return table;
}

void ChatService::install(httplib::Server& server) {
    server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
    });
    for (const Route& route : routes()) {
        auto handler = [this, route](const httplib::Request& req, httplib::Response& res) {
            if (route.needs_key && !authorize(req, res)) return;
            (this->*route.handler)(req, res);
        };
        if (std::string_view(route.method) == "GET")
            server.Get(route.path, handler);
        else
            server.Post(route.path, handler);
    }
    // One line per request; headers (and so the keys) are never logged.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
}

bool ChatService::authorize(const httplib::Request& req, httplib::Response& res) const {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    std::string key;
    if (header.size() > scheme.size() && header.compare(0, scheme.size(), scheme) == 0)
        key = header.substr(scheme.size());
    bool accepted = !key.empty();
    if (accepted && (!config_.keys.empty() || config_.cloud_keys)) {
        accepted = false;
        for (const auto& allowed : config_.keys) accepted |= same_key(key, allowed);
        if (!accepted && config_.cloud_keys) accepted = config_.cloud_keys->knows(key);
    }
    if (!accepted) {
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(res, 401, key.empty() ? "Manca la chiave API." : "Chiave API non valida.", "invalid_request_error",
               "invalid_api_key");
    }
    return accepted;
}

void ChatService::chat_completions(const httplib::Request& req, httplib::Response& res) {
    json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return refuse(res, 400, "Il corpo della richiesta non è un oggetto JSON.", "invalid_request_error",
                      "invalid_json");
    if (!request.contains("messages") || !request["messages"].is_array())
        return refuse(res, 400, "La richiesta non ha un elenco \"messages\".", "invalid_request_error",
                      "missing_messages");
    const std::string model = request.contains("model") && request["model"].is_string()
                                  ? request["model"].get<std::string>()
                                  : std::string();
    const json stream_flag = request.value("stream", json(false));
    if (!stream_flag.is_boolean())
        return refuse(res, 400, "\"stream\" deve essere true o false.", "invalid_request_error", "invalid_stream");
    const bool stream = stream_flag.get<bool>();
    std::optional<int> max_tokens;
    if (request.contains("max_tokens") && !request["max_tokens"].is_null()) {
        const json& limit = request["max_tokens"];
        if (!limit.is_number_integer() || limit.get<long long>() < 1)
            return refuse(res, 400, "\"max_tokens\" deve essere un numero intero positivo.", "invalid_request_error",
                          "invalid_max_tokens");
        max_tokens = static_cast<int>(std::min<long long>(limit.get<long long>(), 1'000'000'000));
    }

    const std::string message = openai::last_user_message(request["messages"]);
    if (config_.script) {
        if (auto rule = config_.script->pick(model, message))
            return answer_from_rule(*rule, model, message, stream, max_tokens, res);
    }
    if (config_.upstream) return relay(*config_.upstream, req.body, stream, res);
    refuse(res, 503,
           config_.script ? "Nessun modello è collegato: nessuna regola dello script risponde a questo messaggio."
                          : "Nessun modello è collegato al servizio di chat.",
           "service_unavailable", "no_model");
}

void ChatService::answer_from_rule(const Rule& rule, const std::string& model, const std::string& message,
                                   bool stream, std::optional<int> max_tokens, httplib::Response& res) {
    if (rule.status) {
        res.status = *rule.status;
        const bool looks_json = !rule.body.empty() && (rule.body.front() == '{' || rule.body.front() == '[');
        res.set_content(rule.body, looks_json ? "application/json" : "text/plain; charset=utf-8");
        return;
    }
    std::vector<std::string> pieces = cut_reply(fill_reply(rule.reply, model, message), rule.chunk_chars);
    std::string finish = "stop";
    if (max_tokens && pieces.size() > static_cast<std::size_t>(*max_tokens)) {
        pieces.resize(static_cast<std::size_t>(*max_tokens));
        finish = "length";
    }
    const std::string id = openai::next_id();
    const long long created = now_seconds();

    if (!stream) {
        std::string content;
        for (const auto& piece : pieces) content += piece;
        // As long as the same reply would take to stream.
        pause(static_cast<long long>(rule.delay_ms) * static_cast<long long>(pieces.size()));
        const std::string body =
            openai::completion(id, model, created, content, finish, static_cast<int>(pieces.size()))
                .dump(-1, ' ', false, openai::json::error_handler_t::replace);
        if (rule.break_after) {
            // The head goes out, the body never does: the client sees a broken reply.
            res.set_content_provider(body.size(), "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.set_content(body, "application/json");
        return;
    }

    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [rule, pieces, id, model, created, finish](std::size_t, httplib::DataSink& sink) {
            auto send = [&](const std::string& text) { return sink.write(text.data(), text.size()); };
            if (!send(openai::event(openai::chunk(id, model, created, {{"role", "assistant"}, {"content", ""}}))))
                return false;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (rule.break_after && i == static_cast<std::size_t>(*rule.break_after)) return false;
                pause(rule.delay_ms);
                std::string line = openai::event(openai::chunk(id, model, created, {{"content", pieces[i]}}));
                if (rule.no_final_newline && i + 1 == pieces.size()) {
                    line.resize(line.size() - 2);  // the data line without its line feeds, and nothing after it
                    if (!send(line)) return false;
                    sink.done();
                    return true;
                }
                if (!send(line)) return false;
            }
            if (rule.break_after) return false;
            if (!send(openai::event(openai::chunk(id, model, created, openai::json::object(), finish)))) return false;
            if (!send("data: [DONE]\n\n")) return false;
            sink.done();
            return true;
        });
}

}  // namespace tessary::chat_service
