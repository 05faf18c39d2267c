/*
 * Turns a configured base URL into an Upstream, relays chat completion requests to it and reads
 * its model list. For each relay a detached thread runs fetch_upstream, which fills a shared
 * RelayState under its mutex and notifies `changed` whenever the head arrives, a chunk arrives or
 * the request ends. The serving thread in relay first waits for the head or the end. It then
 * either waits for the end and answers with the whole body, or installs a stream callback that
 * drains the queued chunks as they come. Either side may set `cancelled` to stop the transfer.
 */
#include "upstream.hpp"

#include "openai.hpp"

#include "text.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tessary::chat_service {

std::expected<Upstream, std::string> parse_upstream(const std::string& base, const std::string& key) {
  std::string_view text = base;
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(cat("bad upstream URL \"", base, "\""));
  std::string_view scheme = text.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https")
    return std::unexpected(cat("upstream URL \"", base, "\" must be http or https"));
  std::size_t authority_start = scheme_end + 3;
  std::size_t path_start = text.find_first_of("/?#", authority_start);
  std::string_view authority = text.substr(authority_start, path_start - authority_start);
  // An empty host is refused, and so is an authority holding '@' (user information before the
  // host).
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected(cat("bad upstream URL \"", base, "\""));
  // When no '/', '?' or '#' follows the host, the authority above took the rest of the text and
  // the path is empty. Trailing slashes are stripped below so that "/v1" and "/v1/" join the same
  // way.
  std::string path = path_start == std::string_view::npos ? "" : std::string(text.substr(path_start));
  if (path.find_first_of("?#") != std::string::npos)
    return std::unexpected(cat("upstream URL \"", base, "\" must not carry a query or fragment"));
  while (path.ends_with("/")) path.pop_back();
  return Upstream{std::string(scheme) + "://" + std::string(authority), path + "/chat/completions", key,
                  path + "/models"};
}

namespace {

// What the upstream thread has received so far, handed to the serving thread.
struct RelayState {
  std::mutex mutex;
  std::condition_variable changed;
  // `head` turns true once the status and headers are in, and `finished` once send has returned,
  // successfully or not. `cancelled` is written by the serving side and read by both httplib
  // callbacks, whose false return stops the transfer.
  bool head = false;
  bool finished = false;
  bool cancelled = false;
  int status = 0;
  std::string content_type;
  std::deque<std::string> chunks;
  httplib::Error error = httplib::Error::Success;
};

// The thread may outlive relay's call, so the state is shared ownership and `upstream` and `body`
// are taken by value.
void fetch_upstream(std::shared_ptr<RelayState> state, Upstream upstream, std::string body) {
  httplib::Client client(upstream.origin);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(10);
  // A large model may think for minutes before its first token.
  client.set_read_timeout(600);
  client.set_write_timeout(60);
  httplib::Request req;
  req.method = "POST";
  req.path = upstream.path;
  // The identity encoding asks upstream not to compress the reply, so the bytes can be handed
  // downstream unchanged.
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "text/event-stream, application/json"},
                 {"Accept-Encoding", "identity"}};
  if (!upstream.key.empty()) req.headers.emplace("Authorization", "Bearer " + upstream.key);
  req.body = std::move(body);
  // Called once the head is read: it wakes relay, and returning false when already cancelled stops
  // httplib before the body is read.
  req.response_handler = [state](const httplib::Response& head) {
    std::lock_guard lock(state->mutex);
    state->head = true;
    state->status = head.status;
    state->content_type = head.get_header_value("Content-Type");
    state->changed.notify_all();
    return !state->cancelled;
  };
  req.content_receiver = [state](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    std::lock_guard lock(state->mutex);
    state->chunks.emplace_back(data, size);
    state->changed.notify_all();
    return !state->cancelled;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  client.send(req, res, error);
  // The error is stored under the lock together with `finished`, so any waiter woken by the notify
  // sees both at once.
  std::lock_guard lock(state->mutex);
  state->finished = true;
  state->error = error;
  state->changed.notify_all();
}

}  // namespace

void relay(const Upstream& upstream, const std::string& body, bool stream, http::Response& res) {
  auto state = std::make_shared<RelayState>();
  // The upstream request runs on a thread of its own so that its pieces can be
  // written downstream while it is still reading; it ends by itself once the
  // upstream reply ends or the downstream client is gone.
  std::thread(fetch_upstream, state, upstream, body).detach();

  std::unique_lock lock(state->mutex);
  // Nothing can be answered before the status is known. If the request ends without a head, the
  // connection failed and `error` says how.
  state->changed.wait(lock, [&] { return state->head || state->finished; });
  if (!state->head) {
    res.status = 502;
    res.set_content(openai::error_body(cat("Il server a monte non risponde (", httplib::to_string(state->error), ")."),
                                       "upstream_error", "upstream_unreachable"),
                    "application/json");
    return;
  }
  const bool accepted = state->status >= 200 && state->status <= 299;
  const std::string content_type = state->content_type.empty() ? "application/json" : state->content_type;
  // A whole reply, or any non-2xx status even on a stream request, is collected in full and passed
  // on with upstream's status and content type.
  if (!stream || !accepted) {
    state->changed.wait(lock, [&] { return state->finished; });
    // Only a successful reply that broke off becomes 502. A refusal that broke off is passed on
    // with whatever part of it arrived.
    if (accepted && state->error != httplib::Error::Success) {
      res.status = 502;
      res.set_content(
          openai::error_body("La risposta del server a monte si è interrotta.", "upstream_error", "upstream_broken"),
          "application/json");
      return;
    }
    std::string whole;
    for (const auto& piece : state->chunks) whole += piece;
    res.status = state->status;
    res.set_content(whole, content_type);
    return;
  }
  res.status = state->status;
  // The lock is released before returning, and the stream callback takes it again on whichever
  // thread writes the reply.
  lock.unlock();
  // A reply abandoned before its end (the client gone) stops the upstream request.
  res.on_finish = [state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
  };
  res.set_stream(content_type, [state](http::Sink& sink) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return !state->chunks.empty() || state->finished; });
      // What has arrived since the last write leaves in one write.
      if (!state->chunks.empty()) {
        std::string piece = std::move(state->chunks.front());
        state->chunks.pop_front();
        for (; !state->chunks.empty(); state->chunks.pop_front()) piece += state->chunks.front();
        // Writing happens outside the lock so that the fetch thread can keep appending chunks
        // while a slow client is being written to.
        lock.unlock();
        const bool written = sink.write(piece);
        lock.lock();
        if (!written) {
          state->cancelled = true;
          return false;
        }
      }
      // This is checked only after the queue has been drained, so the final chunks are written
      // before the stream ends.
      if (state->finished) {
        // A stream that broke off upstream breaks off here too.
        return state->error == httplib::Error::Success;
      }
    }
  });
}

// It uses shorter timeouts than a chat relay. Entries in "data" without a text "id" are skipped
// silently, and any status other than exactly 200 is an error.
std::expected<std::vector<std::string>, std::string> upstream_models(const Upstream& upstream) {
  httplib::Client client(upstream.origin);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Headers headers = {{"Accept", "application/json"}};
  if (!upstream.key.empty()) headers.emplace("Authorization", "Bearer " + upstream.key);
  auto res = client.Get(upstream.models_path, headers);
  if (!res) return std::unexpected(cat("upstream unreachable (", httplib::to_string(res.error()), ")"));
  if (res->status != 200) return std::unexpected(cat("upstream answered ", res->status));
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("data") || !body["data"].is_array())
    return std::unexpected(std::string("upstream model list is not a list"));
  std::vector<std::string> ids;
  for (const auto& entry : body["data"])
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"]);
  return ids;
}

}  // namespace tessary::chat_service
