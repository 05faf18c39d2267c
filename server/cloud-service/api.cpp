/*
 * Serves the cloud API's POST endpoints (chats, keys, dispatch and device-link), each body being a
 * JSON object whose "action" picks the operation. install wires every endpoint through one wrapper
 * that adds CORS and no-store headers, parses the body and writes the Reply. Every endpoint except
 * device-link first verifies the body's credential into an Identity through with_identity. Device
 * linking runs in three steps: init hands out a code and secret, approve_link (called by a
 * signed-in device) seals a refresh token to the link's public key, and poll with the same secret
 * opens it once. Storage errors are logged and answered with a bare 500.
 */
#include "api.hpp"

#include "common/http.hpp"
#include "common/secrets.hpp"
#include "sealing.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>

namespace tessary::cloud_service {

using nlohmann::json;
using server_common::json_error;
using server_common::random_token;
using server_common::sha256_hex;

// Whole seconds since the Unix epoch, the epoch of system_clock since C++20.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Its 32 symbols leave out I, O, 0 and 1, and randombytes_uniform draws each position evenly from
// them.
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Yields {"error":{"code":status,"message":message}}, repeating the HTTP status inside the body.
json error_body(int status, const std::string& message) {
  return {{"error", {{"code", status}, {"message", message}}}};
}

std::pair<int, json> refuse(int status, const std::string& message) { return {status, error_body(status, message)}; }

std::pair<int, json> store_failed(const std::string& why) {
  // The reason goes to the log (it never holds a secret); the client learns only that it failed.
  std::fprintf(stderr, "cloud-service: %s\n", why.c_str());
  return refuse(500, "storage failure");
}

// The pointer refers into `body` and is valid only while it lives. It is null when the field is
// missing or is not a string, so callers treat "absent" and "wrong type" alike.
const std::string* text_field(const json& body, const char* name) {
  auto it = body.find(name);
  return (it != body.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
}

// A chat's ts as the page compares it: a number, a numeric text, or 0 when
// missing or empty.
double chat_ts(const json& chat) {
  auto it = chat.find("ts");
  if (it == chat.end() || it->is_null()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    // Only a fully numeric text counts: "12.5" gives 12.5, while "12x" and "" give 0.
    double v = std::strtod(text.c_str(), &end);
    return (end && *end == '\0' && !text.empty()) ? v : 0;
  }
  return 0;
}

}  // namespace

// Eight symbols with a dash inserted before the fifth, giving the shape "XXXX-XXXX" (nine
// characters).
std::string make_link_code() {
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += code_alphabet[randombytes_uniform(static_cast<std::uint32_t>(code_alphabet.size()))];
  }
  return code;
}

// It drops every dash and space, uppercases a to z and re-inserts the dash after the fourth kept
// character. So "abcd efgh" and "ABCD-EFGH" both become "ABCD-EFGH", while a four-character input
// ends in a dash ("abcd" gives "ABCD-").
std::string normalize_link_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
    if (out.size() == 4) out += '-';
  }
  return out;
}

// The init limiter is built from the per-minute allowance and 60. Pull replies are kept in
// `pulls_` only when the store reports a single writer.
Api::Api(ApiConfig config) : config_(std::move(config)), link_inits_(config_.link_inits_per_minute, 60) {
  if (config_.store->single_writer()) pulls_.emplace();
}

void Api::install(httplib::Server& server) {
  // The app's page calls from its own origin; the API uses no cookies, so any
  // origin may call it (the credential in the body is what counts).
  server.Options(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  });
  // Every route answers with CORS and no-store headers. When json_object_body yields nothing, the
  // handler just returns, and a missing or non-text "action" is refused with 400. A Reply's
  // prebuilt `raw` text wins over its JSON `body`.
  auto route = [this, &server](const char* path, auto handle) {
    server.Post(path, [this, handle](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Cache-Control", "no-store");
      auto body = server_common::json_object_body(req, res);
      if (!body) return;
      const std::string* action = text_field(*body, "action");
      if (!action) return json_error(res, 400, "missing action");
      Reply reply = handle(*body, *action, req);
      res.status = reply.status;
      if (!reply.raw.empty())
        res.set_content(std::move(reply.raw), "application/json");
      else
        server_common::json_reply(res, reply.body);
    });
  };
  auto with_identity = [this](auto method) {
    return [this, method](const json& body, const std::string& action, const httplib::Request&) -> Reply {
      const std::string* credential = text_field(body, "credential");
      if (!credential || credential->empty()) return refuse(401, "missing credential");
      // The credential is checked against config_.now(), and the verifier's reason is appended to
      // the 401 message.
      auto who = config_.verify(*credential, config_.now());
      if (!who) return refuse(401, "credential refused: " + who.error());
      return (this->*method)(*who, action, body);
    };
  };
  route("/api/chats", with_identity(&Api::chats));
  route("/api/keys", with_identity(&Api::keys));
  route("/api/dispatch", with_identity(&Api::dispatch));
  // Device-link needs no credential, since the device asking has none yet. Its init is limited per
  // remote address instead.
  route("/api/device-link", [this](const json& body, const std::string& action, const httplib::Request& req) {
    return device_link(action, body, req.remote_addr);
  });
}

Api::Reply Api::chats(const Identity& who, const std::string& action, const json& body) {
  if (action == "pull") {
    std::uint64_t version = 0;
    // The same `version` variable is handed to get and later to put for this subject's kept reply.
    if (pulls_) {
      if (auto kept = pulls_->get(who.subject, version)) {
        Reply reply(200, nullptr);
        reply.raw = *kept;
        return reply;
      }
    }
    auto chats = config_.store->pull_chats(who.subject);
    if (!chats) return store_failed(chats.error());
    // The stored texts are the JSON this service wrote: they go out as they are.
    std::size_t size = 16;
    for (const auto& chat : *chats) size += chat.size() + 1;
    Reply reply(200, nullptr);
    reply.raw.reserve(size);
    reply.raw = "{\"chats\":[";
    for (std::size_t i = 0; i < chats->size(); ++i) {
      if (i) reply.raw += ',';
      reply.raw += (*chats)[i];
    }
    reply.raw += "]}";
    if (pulls_) pulls_->put(who.subject, version, reply.raw);
    return reply;
  }
  if (action == "push") {
    auto it = body.find("chats");
    if (it == body.end() || !it->is_array()) return refuse(400, "chats must be a list");
    std::vector<ChatRecord> records;
    records.reserve(it->size());
    for (const auto& chat : *it) {
      const std::string* id = chat.is_object() ? text_field(chat, "id") : nullptr;
      if (!id || id->empty()) return refuse(400, "each chat needs a text id");
      // Each chat is stored as compact JSON. With the replace handler, invalid UTF-8 is replaced
      // rather than making dump throw, and ts follows chat_ts's rules.
      records.push_back({*id, chat_ts(chat), chat.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    auto stored = config_.store->push_chats(who.subject, records);
    // The kept pull reply is told of the change before the store result is checked, so even a
    // failed push still notifies `pulls_`.
    if (pulls_) pulls_->changed(who.subject);
    if (!stored) return store_failed(stored.error());
    return {200, {{"ok", true}, {"stored", *stored}}};
  }
  if (action == "delete") {
    auto it = body.find("ids");
    if (it == body.end() || !it->is_array()) return refuse(400, "ids must be a list");
    std::vector<std::string> ids;
    // An empty list is passed to the store. A single non-text entry refuses the whole request
    // before anything is deleted.
    for (const auto& id : *it) {
      if (!id.is_string()) return refuse(400, "ids must be texts");
      ids.push_back(id.get<std::string>());
    }
    auto removed = config_.store->delete_chats(who.subject, ids);
    if (pulls_) pulls_->changed(who.subject);
    if (!removed) return store_failed(removed.error());
    return {200, {{"ok", true}, {"deleted", *removed}}};
  }
  return refuse(400, "unknown action");
}

Api::Reply Api::keys(const Identity& who, const std::string& action, const json& body) {
  if (action != "create") return refuse(400, "unknown action");
  const std::string* name = text_field(body, "name");
  // The limit of 200 counts bytes of the UTF-8 text, not characters.
  if (!name || name->empty() || name->size() > 200) return refuse(400, "name must be a text of 1 to 200 characters");
  // Shown once, here; only its hash is kept.
  std::string key = "tsk_" + random_token(32);
  if (auto ok = config_.store->create_key(who.subject, *name, sha256_hex(key), config_.now()); !ok)
    return store_failed(ok.error());
  return {200, {{"key", key}, {"name", *name}}};
}

Api::Reply Api::dispatch(const Identity& who, const std::string& action, const json& body) {
  const std::int64_t now = config_.now();
  if (action == "send") {
    const std::string* task = text_field(body, "task");
    if (!task) return refuse(400, "task must be a text");
    std::string id = random_token(16);
    if (auto ok = config_.store->send_task(who.subject, id, *task, now); !ok) return store_failed(ok.error());
    return {200, {{"id", id}}};
  }
  if (action == "next") {
    // The store receives a cutoff of now minus task_lifetime together with the subject. An empty
    // result answers {"none":true}, not an error.
    auto task = config_.store->claim_task(who.subject, now - config_.task_lifetime);
    if (!task) return store_failed(task.error());
    if (!*task) return {200, {{"none", true}}};
    return {200, {{"id", (*task)->id}, {"task", (*task)->task}}};
  }
  // "send" and "next" return above, so only "update", "status" and unknown actions need an id. An
  // unknown action with no id is answered with this 400, not "unknown action".
  const std::string* id = text_field(body, "id");
  if (!id || id->empty()) return refuse(400, "id must be a text");
  if (action == "update") {
    const std::string* status = text_field(body, "status");
    if (!status || (*status != "done" && *status != "error")) return refuse(400, "status must be done or error");
    const std::string* output = text_field(body, "output");
    // "output" may be left out, which stores an empty text, but if present it must be a text.
    if (body.contains("output") && !output) return refuse(400, "output must be a text");
    auto updated = config_.store->update_task(who.subject, *id, *status, output ? *output : std::string());
    if (!updated) return store_failed(updated.error());
    if (!*updated) return refuse(404, "no such task handed out");
    return {200, {{"ok", true}}};
  }
  if (action == "status") {
    auto state = config_.store->task_state(who.subject, *id);
    if (!state) return store_failed(state.error());
    if (!*state) return refuse(404, "no such task");
    std::string status = (*state)->state;
    // Worked example: with task_lifetime 3600, a task sent at 1000 and still waiting at 4600 is
    // reported as "expired", since 1000 <= 4600-3600.
    if (status == "waiting" && (*state)->sent_at <= now - config_.task_lifetime) status = "expired";
    return {200, {{"status", status}, {"output", (*state)->output}}};
  }
  return refuse(400, "unknown action");
}

Api::Reply Api::device_link(const std::string& action, const json& body, const std::string& address) {
  const std::int64_t now = config_.now();
  if (action == "init") {
    if (!link_inits_.allow(address, now)) return refuse(429, "too many links: try again in a minute");
    std::string secret = random_token(32);
    // Only the secret's hash and its derived public key are stored. The secret itself goes only to
    // the caller, who needs it both to poll and to open the sealed token.
    Link link{sha256_hex(secret), link_public_key(secret), now + config_.link_lifetime, false};
    // create_link yielding false means the code is taken, so another code is drawn; after five
    // taken codes the answer is 503.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string code = make_link_code();
      auto made = config_.store->create_link(code, link);
      if (!made) return store_failed(made.error());
      if (*made) return {200, {{"code", code}, {"secret", secret}, {"expiresIn", config_.link_lifetime}}};
    }
    return refuse(503, "no free link code: try again");
  }
  if (action == "poll") {
    const std::string* code = text_field(body, "code");
    const std::string* secret = text_field(body, "secret");
    if (!code || !secret) return refuse(400, "code and secret must be texts");
    // The typed code is normalized to the stored "XXXX-XXXX" shape, so lowercase and missing or
    // extra dashes and spaces still match.
    const std::string stored_code = normalize_link_code(*code);
    auto link = config_.store->find_link(stored_code, now);
    if (!link) return store_failed(link.error());
    if (!*link) return refuse(404, "link expired or used");
    // Hashes are compared with same_secret, not ==, and a wrong secret is refused before the
    // approval state is revealed.
    if (!server_common::same_secret(sha256_hex(*secret), (*link)->secret_hash))
      return refuse(403, "wrong secret for this link");
    if (!(*link)->approved) return {200, {{"status", "waiting"}}};
    // Consuming is a separate store step from finding, so a second poll after approval, or one
    // racing this one, gets 404 instead of the token.
    auto approved = config_.store->consume_link(stored_code, now);
    if (!approved) return store_failed(approved.error());
    if (!*approved) return refuse(404, "link expired or used");
    auto token = open_with_link_secret((*approved)->sealed, *secret);
    if (!token) return refuse(500, "cannot open the approved link");
    return {200, {{"status", "approved"}, {"refreshToken", *token}, {"email", (*approved)->email}}};
  }
  return refuse(400, "unknown action");
}

// It yields false, not an error, when the link is missing, expired or already approved. The
// refresh token is sealed to the link's public key, so only the holder of the link's secret can
// open it at poll.
Result<bool> Api::approve_link(const std::string& code, const Identity& who, const std::string& refresh_token) {
  const std::int64_t now = config_.now();
  auto link = config_.store->find_link(code, now);
  if (!link) return std::unexpected(link.error());
  if (!*link || (*link)->approved) return false;
  auto sealed = seal_to_link(refresh_token, (*link)->public_key);
  if (!sealed) return std::unexpected(std::string("cannot seal the token"));
  return config_.store->approve_link(code, who.subject, who.email, *sealed, now);
}

}  // namespace tessary::cloud_service
