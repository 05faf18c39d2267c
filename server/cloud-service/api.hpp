#pragma once
// The cloud's API: every call a POST with a JSON body carrying `credential` (the
// identity token) and `action`; no Authorization header. /api/chats pull, push,
// delete; /api/keys create; /api/dispatch send, next, update, status; and
// /api/device-link init and poll (no credential). Every refusal has a status
// outside 200-299 and a JSON error body. A credential is verified on every call,
// and its subject keys every row the call touches.

#include "limiter.hpp"
#include "pull_cache.hpp"
#include "store.hpp"
#include "verifier.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace tessary::cloud_service {

using Clock = std::function<std::int64_t()>;  // seconds since the epoch

// The real clock.
std::int64_t system_seconds();

struct ApiConfig {
  Store* store = nullptr;
  Verify verify;
  Clock now = system_seconds;
  // A task not handed out within this time of its send is never handed out: the
  // phone stops waiting for it then, and nobody would watch it run.
  std::int64_t task_lifetime = 600;
  std::int64_t link_lifetime = 600;
  // Device-link inits per client address per minute.
  int link_inits_per_minute = 30;
};

class Api {
 public:
  explicit Api(ApiConfig config);
  void install(httplib::Server& server);

  // What an approval puts in a link for its poller; false when the link is not
  // live and unapproved.
  Result<bool> approve_link(const std::string& code, const Identity& who, const std::string& refresh_token);

 private:
  // A status and a JSON body; `raw`, when set, is the body already as text.
  struct Reply {
    Reply(int s, nlohmann::json b) : status(s), body(std::move(b)) {}
    Reply(std::pair<int, nlohmann::json> p) : status(p.first), body(std::move(p.second)) {}
    int status;
    nlohmann::json body;
    std::string raw;
  };
  Reply chats(const Identity& who, const std::string& action, const nlohmann::json& body);
  Reply keys(const Identity& who, const std::string& action, const nlohmann::json& body);
  Reply dispatch(const Identity& who, const std::string& action, const nlohmann::json& body);
  Reply device_link(const std::string& action, const nlohmann::json& body, const std::string& address);

  ApiConfig config_;
  Limiter link_inits_;
  std::optional<PullCache> pulls_;  // with a single-writer store only
};

// The short, human-typeable code a device link is shown with: eight letters and
// digits without look-alikes, as "ABCD-EFGH".
std::string make_link_code();
// The code as typed (any case, with or without the dash) in its stored form.
std::string normalize_link_code(std::string_view typed);

}  // namespace tessary::cloud_service
