/*
 * Serves the OpenAI-style HTTP API. A fixed route table maps /api and /v1 paths to handlers, and
 * handle answers CORS preflights, matches a route, checks the bearer key and dispatches.
 * chat_completions validates the request into an Answer, then tries a script rule for offered
 * models, relays to the upstream, or refuses. answer_from_rule turns a rule into a refusal, a
 * whole completion or an event stream whose state lives in a shared Reply that the stream callback
 * keeps alive after the handler returns. Refusals, including those the server makes before any
 * route runs, carry OpenAI's error object.
 */
#include "service.hpp"

#include "openai.hpp"

#include "text.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace tessary::chat_service {

using nlohmann::json;

namespace {

long long now_seconds() {
  // Wall-clock seconds since the epoch, the unit of the created field.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void refuse(http::Response& res, int status, const std::string& message, const std::string& type,
            const std::string& code, const std::string& param = "") {
  res.status = status;
  res.set_content(openai::error_body(message, type, code, param), "application/json");
}

// The headers a preflight may name: Authorization and Content-Type, and then the
// names it asks for (an OpenAI client sends several of its own), each once. A list
// that is not plain header names (tokens) adds nothing.
std::string allowed_headers(std::string_view asked) {
  std::string allowed = "Authorization, Content-Type";
  // Lists longer than 2048 characters are not parsed, and only the fixed pair is returned.
  if (asked.size() > 2048) return allowed;
  auto is_token = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  std::vector<std::string> names;
  std::string name;
  // Running one index past the end with a virtual comma flushes the last name. Names are
  // lowercased, deduplicated and the fixed two skipped, so "X-Foo, x-foo, Authorization" adds only
  // x-foo.
  for (std::size_t i = 0; i <= asked.size(); ++i) {
    const char c = i < asked.size() ? asked[i] : ',';
    if (is_token(c)) {
      name += ascii_lower(c);
    } else if (c == ',') {
      if (!name.empty() && name != "authorization" && name != "content-type" &&
          std::ranges::find(names, name) == names.end())
        names.push_back(name);
      name.clear();
    } else if (c != ' ' && c != '\t') {
      return allowed;
    }
  }
  for (const auto& n : names) allowed += ", " + n;
  return allowed;
}

bool same_key(const std::string& given, const std::string& accepted) {
  // The lengths are compared first, then CRYPTO_memcmp compares the bytes in a time that does not
  // depend on where they differ.
  return given.size() == accepted.size() && CRYPTO_memcmp(given.data(), accepted.data(), given.size()) == 0;
}

void pause(long long ms) {
  // A zero or negative duration returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

ChatService::ChatService(ServiceConfig config) : config_(std::move(config)) {}

const std::vector<ChatService::Route>& ChatService::routes() {
  // Built once on first use; each endpoint appears under both /api and /v1.
  static const std::vector<Route> table = [] {
    std::vector<Route> rows;
    for (const std::string prefix : {"/api", "/v1"}) {
      rows.push_back({"POST", prefix + "/chat/completions", false, true, &ChatService::chat_completions});
      rows.push_back({"GET", prefix + "/models", false, true, &ChatService::list_models});
      rows.push_back({"GET", prefix + "/models/", true, true, &ChatService::get_model});
    }
    return rows;
  }();
  return table;
}

void ChatService::configure(http::Options& options) const {
  // Any origin is allowed, set as a default header.
  options.default_headers = {{"Access-Control-Allow-Origin", "*"}};
  // A refusal without a body of its own (one the server made before any route ran,
  // such as a body over the size limit: 413) gets OpenAI's error object too.
  options.refusal = [](http::Response& res) {
    // A 413 gets its own message and code; every other status the server refuses with gets a
    // generic message naming that status.
    if (res.status == 413)
      refuse(res, 413, "Il corpo della richiesta è troppo grande.", "invalid_request_error", "request_too_large");
    else
      refuse(res, res.status, cat("Richiesta rifiutata (", res.status, ")."), "invalid_request_error",
             "request_refused");
  };
  // One write per line: stdio's locked, unbuffered standard error halved the
  // service's throughput on small replies.
  options.log = [](const http::Request& req, const http::Response& res) {
    // The whole line is built first so it leaves in a single write call; a failed or short write
    // is ignored.
    const std::string line = cat(req.method, " ", req.path, " -> ", res.status, "\n");
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  };
}

void ChatService::handle(const http::Request& req, http::Response& res) {
  // Preflights are answered before routing and without a key, for any path.
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", allowed_headers(req.header("Access-Control-Request-Headers")));
    res.set_header("Access-Control-Max-Age", "600");
    res.set_header("Vary", "Access-Control-Request-Headers");
    return;
  }
  std::string allowed;
  for (const Route& route : routes()) {
    // An open-ended route needs at least one character after its prefix. "/v1/models/gpt-x"
    // matches with param "gpt-x", while "/v1/models/" matches no route.
    const bool match = route.open_end ? req.path.size() > route.path.size() && req.path.starts_with(route.path)
                                      : req.path == route.path;
    if (!match) continue;
    // HEAD is served by the GET handler of the same path.
    if (req.method == route.method || (req.method == "HEAD" && std::string_view(route.method) == "GET")) {
      if (route.needs_key && !authorize(req, res)) return;
      // Only open-ended routes copy the request, so the rest of the path can ride along as param.
      if (!route.open_end) return (this->*route.handler)(req, res);
      http::Request with_param = req;
      with_param.param = req.path.substr(route.path.size());
      return (this->*route.handler)(with_param, res);
    }
    // A path that matched under another method records that method, so the request ends in 405
    // with an Allow header rather than 404.
    allowed = route.method;
  }
  if (allowed.empty()) {
    refuse(res, 404, cat("Percorso sconosciuto: ", req.path, "."), "invalid_request_error", "unknown_url");
  } else {
    res.set_header("Allow", allowed + ", OPTIONS");
    refuse(res, 405, cat("Il metodo ", req.method, " non è ammesso per ", req.path, "."), "invalid_request_error",
           "method_not_allowed");
  }
}

bool ChatService::authorize(const http::Request& req, http::Response& res) const {
  // "Bearer" is matched in any case, as the scheme name is case-insensitive.
  const std::string header = req.header("Authorization");
  std::string key;
  constexpr std::string_view scheme = "bearer";
  // The header must be longer than "bearer" and have a blank right after the scheme. The key is
  // what lies between the first and last non-blank after it, so "Bearer  sk-1 " gives "sk-1", and
  // "Bearer   " gives no key.
  if (header.size() > scheme.size() && (header[scheme.size()] == ' ' || header[scheme.size()] == '\t') &&
      ascii_iequals(std::string_view(header).substr(0, scheme.size()), scheme)) {
    const std::size_t start = header.find_first_not_of(" \t", scheme.size());
    const std::size_t end = header.find_last_not_of(" \t");
    if (start != std::string::npos) key = header.substr(start, end + 1 - start);
  }
  // With no keys configured and no cloud key store, any non-empty key is accepted. Otherwise the
  // key must equal a listed key or be known to the cloud store.
  bool accepted = !key.empty();
  if (accepted && (!config_.keys.empty() || config_.cloud_keys)) {
    accepted = false;
    // Every listed key is compared, without stopping at the first match.
    for (const auto& allowed : config_.keys) accepted |= same_key(key, allowed);
    if (!accepted && config_.cloud_keys) accepted = config_.cloud_keys->knows(key);
  }
  if (!accepted) {
    res.set_header("WWW-Authenticate", "Bearer");
    // A missing key and a wrong one get different messages but the same 401 and code.
    refuse(res, 401, key.empty() ? "Manca la chiave API." : "Chiave API non valida.", "invalid_request_error",
           "invalid_api_key");
  }
  return accepted;
}

bool ChatService::offers(const std::string& model) const {
  return std::ranges::find(config_.models, model) != config_.models.end();
}

void ChatService::chat_completions(const http::Request& req, http::Response& res) {
  // Parsing happens without exceptions; a malformed body, or a non-object such as [], gets 400.
  json request = json::parse(req.body, nullptr, false);
  if (request.is_discarded() || !request.is_object())
    return refuse(res, 400, "Il corpo della richiesta non è un oggetto JSON.", "invalid_request_error", "invalid_json");
  if (!request.contains("messages") || !request["messages"].is_array())
    return refuse(res, 400, "La richiesta non ha un elenco \"messages\".", "invalid_request_error", "missing_messages",
                  "messages");
  // "stream" may be absent, null or a boolean, and absent and null both mean no streaming.
  const json stream_flag = request.value("stream", json(false));
  if (!stream_flag.is_boolean() && !stream_flag.is_null())
    return refuse(res, 400, "\"stream\" deve essere true o false.", "invalid_request_error", "invalid_stream",
                  "stream");
  Answer answer;
  answer.stream = stream_flag.is_boolean() && stream_flag.get<bool>();
  // Both names of the reply's token limit count; given both, the smaller holds.
  for (const char* field : {"max_tokens", "max_completion_tokens"}) {
    if (!request.contains(field) || request[field].is_null()) continue;
    const json& limit = request[field];
    if (!limit.is_number_integer() || limit.get<long long>() < 1)
      return refuse(res, 400, cat("\"", field, "\" deve essere un numero intero positivo."), "invalid_request_error",
                    "invalid_max_tokens", field);
    const int value = static_cast<int>(std::min<long long>(limit.get<long long>(), 1'000'000'000));
    // value_or seeds the first limit given, so max_tokens 50 with max_completion_tokens 20 gives
    // 20. Values over one billion are clamped before narrowing to int.
    answer.max_tokens = std::min(answer.max_tokens.value_or(value), value);
  }
  if (request.contains("stream_options") && !request["stream_options"].is_null()) {
    const json& options = request["stream_options"];
    // Inside an object, include_usage defaults to false. A stream_options that is not an object
    // gives null here and is refused.
    const json include = options.is_object() ? options.value("include_usage", json(false)) : json();
    if (!include.is_boolean())
      return refuse(res, 400, "\"stream_options\" deve essere un oggetto con \"include_usage\" true o false.",
                    "invalid_request_error", "invalid_stream_options", "stream_options");
    answer.include_usage = include.get<bool>();
  }
  // A missing or non-string model leaves the name empty, and the request is refused with 404 and
  // model_not_found.
  if (request.contains("model") && request["model"].is_string()) answer.model = request["model"];
  if (answer.model.empty())
    return refuse(res, 404, "La richiesta non nomina un modello (\"model\").", "invalid_request_error",
                  "model_not_found", "model");

  // Script rules are consulted only for offered models, and a rule's use count advances only when
  // pick chooses it.
  const bool offered = offers(answer.model);
  answer.message = openai::last_user_message(request["messages"]);
  answer.prompt_tokens = openai::prompt_tokens(request["messages"]);
  if (offered && config_.script) {
    if (const Rule* rule = config_.script->pick(answer.model, answer.message))
      return answer_from_rule(*rule, answer, res);
  }
  // The upstream judges every model it is sent, ours included when no rule answered.
  if (config_.upstream) return relay(*config_.upstream, req.body, answer.stream, res);
  // Without an upstream, an unknown model gets 404. A known model with no script, or with no rule
  // that answers, gets 503.
  if (!offered)
    return refuse(res, 404, cat("Il modello \"", answer.model, "\" non esiste."), "invalid_request_error",
                  "model_not_found", "model");
  refuse(res, 503,
         config_.script ? "Nessun modello è collegato: nessuna regola dello script risponde a questo messaggio."
                        : "Nessun modello è collegato al servizio di chat.",
         "service_unavailable", "no_model");
}

void ChatService::list_models(const http::Request&, http::Response& res) {
  // Our own models come first, then the upstream's in their order, skipping any already listed,
  // repeats within the upstream's list included.
  std::vector<std::string> ids = config_.models;
  if (config_.upstream) {
    // An upstream that does not answer leaves the list at our own models.
    if (auto more = upstream_models(*config_.upstream))
      for (auto& id : *more)
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
  }
  res.set_content(openai::model_list(ids).dump(-1, ' ', false, openai::json::error_handler_t::replace),
                  "application/json");
}

void ChatService::get_model(const http::Request& req, http::Response& res) {
  // param is the path after /models/, set by handle; the upstream is asked only when the id is not
  // one of ours.
  const std::string& id = req.param;
  bool found = offers(id);
  if (!found && config_.upstream) {
    auto more = upstream_models(*config_.upstream);
    found = more && std::ranges::find(*more, id) != more->end();
  }
  if (!found)
    return refuse(res, 404, cat("Il modello \"", id, "\" non esiste."), "invalid_request_error", "model_not_found",
                  "model");
  res.set_content(openai::model_entry(id).dump(-1, ' ', false, openai::json::error_handler_t::replace),
                  "application/json");
}

void ChatService::answer_from_rule(const Rule& rule, const Answer& answer, http::Response& res) {
  if (rule.status) {
    res.status = *rule.status;
    // A status rule answers with its body as given. A body starting with { or [ is labelled JSON;
    // anything else, an empty body included, is labelled plain text.
    const bool looks_json = !rule.body.empty() && (rule.body.front() == '{' || rule.body.front() == '[');
    res.set_content(rule.body, looks_json ? "application/json" : "text/plain; charset=utf-8");
    return;
  }
  // Everything a stream needs once the handler has returned, shared rather than copied
  // as the library copies the content provider; `pieces` are views into `text`.
  struct Reply {
    std::string text;
    std::vector<std::string_view> pieces;
    std::string id;
    std::string model;
    long long created = 0;
    std::string finish = "stop";
    openai::Usage usage;
  };
  auto reply = std::make_shared<Reply>();
  reply->text = fill_reply(rule.reply, answer.model, answer.message);
  reply->pieces = cut_reply(reply->text, rule.chunk_chars);
  // A piece counts as one token, so max_tokens caps the piece count. "Hello big world" cut by
  // words gives 3 pieces; with max_tokens 2 it keeps "Hello " and "big " and finishes with
  // "length".
  if (answer.max_tokens && reply->pieces.size() > static_cast<std::size_t>(*answer.max_tokens)) {
    reply->pieces.resize(static_cast<std::size_t>(*answer.max_tokens));
    reply->finish = "length";
  }
  reply->id = openai::next_id();
  reply->created = now_seconds();
  reply->model = answer.model;
  // Completion tokens are the pieces actually kept, after any cut.
  reply->usage = {answer.prompt_tokens, static_cast<int>(reply->pieces.size())};

  if (!answer.stream) {
    // The pieces follow one another in the text, so the content is the text up to
    // the end of the last one kept.
    const std::size_t length =
        reply->pieces.empty()
            ? 0
            : static_cast<std::size_t>(reply->pieces.back().data() + reply->pieces.back().size() - reply->text.data());
    // As long as the same reply would take to stream.
    pause(static_cast<long long>(rule.delay_ms) * static_cast<long long>(reply->pieces.size()));
    // The body is built before break_after is checked, so its size can be announced as the length
    // even though the body is never sent.
    std::string body = openai::completion(reply->id, reply->model, reply->created,
                                          std::string_view(reply->text).substr(0, length), reply->finish, reply->usage);
    if (rule.break_after) {
      // The head goes out, the body never does: the client sees a broken reply.
      res.set_stream(
          "application/json", [](http::Sink&) { return false; }, body.size());
      return;
    }
    res.set_content(std::move(body), "application/json");
    return;
  }

  res.set_header("Cache-Control", "no-cache");
  // Each piece leaves as soon as it is made (the socket sends without delay). Pieces
  // made in the same instant (a rule without a pause) share a write of up to 64 KiB,
  // as a client could not tell them apart anyway (measured: 16 KiB writes streamed
  // slower).
  constexpr std::size_t burst = 65536;
  // The lambda holds the shared Reply and copies of the rule's settings, since answer is a local
  // of this handler and is gone by the time the stream runs.
  res.set_stream("text/event-stream",
                 [reply, delay_ms = rule.delay_ms, break_after = rule.break_after,
                  no_final_newline = rule.no_final_newline, include_usage = answer.include_usage](http::Sink& sink) {
                   const std::string& id = reply->id;
                   const std::string& model = reply->model;
                   const long long created = reply->created;
                   const auto& pieces = reply->pieces;
                   const openai::ContentEvents content_event(id, model, created);
                   std::string out;
                   // With a delay every event is flushed on its own, so a small buffer suffices;
                   // without one, events collect up to the burst size.
                   out.reserve(delay_ms > 0 ? 1024 : burst + 1024);
                   auto flush = [&] {
                     const bool ok = out.empty() || sink.write(out);
                     out.clear();
                     return ok;
                   };
                   // Flushes when pieces are paced or the buffer has reached 64 KiB; otherwise it
                   // keeps collecting.
                   auto sent = [&] { return delay_ms > 0 || out.size() >= burst ? flush() : true; };
                   // The first event carries the assistant role with empty content, ahead of any
                   // piece.
                   out += openai::event(openai::chunk(id, model, created, {{"role", "assistant"}, {"content", ""}}));
                   if (!sent()) return false;
                   for (std::size_t i = 0; i < pieces.size(); ++i) {
                     // break_after 0 sends only the role event. break_after 2 sends two pieces,
                     // flushes them and fails the stream, with no finish chunk and no [DONE].
                     if (break_after && i == static_cast<std::size_t>(*break_after)) {
                       flush();
                       return false;
                     }
                     pause(delay_ms);
                     content_event.append(out, pieces[i]);
                     if (no_final_newline && i + 1 == pieces.size()) {
                       // tail_ ends with the event's two line feeds, which are dropped here. With
                       // no pieces this branch never runs, and the stream closes normally.
                       out.resize(out.size() - 2);  // the data line without its line feeds, and nothing after it
                       if (!flush()) return false;
                       return true;
                     }
                     if (!sent()) return false;
                   }
                   // A break_after at or past the piece count still cuts the stream after the last
                   // piece, before the finish chunk.
                   if (break_after) {
                     flush();
                     return false;
                   }
                   // The closing chunk has an empty delta and the finish reason, stop or length.
                   // The usage chunk follows only when the request asked for it, and [DONE] comes
                   // last.
                   out += openai::event(openai::chunk(id, model, created, openai::json::object(), reply->finish));
                   if (include_usage) out += openai::event(openai::usage_chunk(id, model, created, reply->usage));
                   out += "data: [DONE]\n\n";
                   return flush();
                 });
}

}  // namespace tessary::chat_service
