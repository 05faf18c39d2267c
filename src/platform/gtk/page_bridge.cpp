#include "platform/gtk/page_bridge.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <string>

#include "platform/gtk/app.hpp"
#include "platform/page_protocol.hpp"

namespace tessary::platform::gtk {

namespace {

// Works for the layer's JSON and the bridge's ordered JSON alike, so a command's
// object keeps the member order its body wrote.
template <typename Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  window->app().on_page_message(*window, value, reply);
  return TRUE;
}

}  // namespace

void connect_page_messages(WebKitUserContentManager* content, WebWindow* window) {
  const std::string signal = std::string("script-message-with-reply-received::") + kPageHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window);
}

// The page's pending promise. Answers exactly once, on the main thread; a reply
// dropped without an answer still settles the promise, with an error.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(ReplyPtr::ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    if (!done_) webkit_script_message_reply_return_error_message(reply_.get(), "the operation ended without an answer");
  }
  void answer(const std::unexpected<std::string>& error) { answer(InvokeResult(error)); }
  // An InvokeResult or an OperationResult.
  template <typename Result>
  void answer(const Result& result) {
    if (done_) return;
    done_ = true;
    if (result) {
      auto text = to_json_text(*result);
      GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
    }
  }

 private:
  using ReplyPtr =
      ref_ptr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
  bool done_ = false;
};

namespace {

// An operation's Reply: may be called from any thread; the answer reaches the page
// on the main thread.
Reply make_reply(std::shared_ptr<PageReply> page) {
  return [page = std::move(page)](OperationResult result) mutable {
    if (!page) return;  // answered already
    if (on_main_thread()) {
      page->answer(result);
    } else {
      // The last reference must go on the main thread too: hand ours over.
      post_closure([page = std::move(page), result = std::move(result)] { page->answer(result); });
    }
  };
}

// One piece of run_in_background's work, owned by the worker pool until it runs.
struct BackgroundTask {
  std::function<void()> work, done;
};

void run_background_task(gpointer data, gpointer) {
  std::unique_ptr<BackgroundTask> task(static_cast<BackgroundTask*>(data));
  try {
    task->work();
  } catch (const std::exception& e) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "background work failed: %s", e.what());
  }
  // Moved out, so whatever `done` holds is released on the main thread.
  if (task->done) post_closure(std::move(task->done));
}

}  // namespace

void GtkApp::on_page_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<PageReply>(raw_reply, jsc_value_get_context(value));
  // Only the app's own pages, in the app's own windows, reach native code.
  const char* uri = webkit_web_view_get_uri(window.web_view());
  Caller caller{window.label(), origin_of(uri ? uri : "")};
  if (!jsc_value_is_string(value)) {
    reply->answer(std::unexpected(std::string("invalid message: expected a JSON text")));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  auto message = parse_page_message(text ? text.get() : "");
  if (!message) {
    reply->answer(std::unexpected(message.error()));
    return;
  }
  if (caller.origin != app_origin) {
    reply->answer(std::unexpected("Command " + message->cmd + " not allowed from origin " + caller.origin));
    return;
  }

  if (message->cmd.starts_with("plugin:")) {
    if (auto granted = acl_->check(message->cmd, caller); !granted) {
      reply->answer(std::unexpected(granted.error()));
      return;
    }
    const OperationHandler* row = operations_.find(message->cmd);
    if (!row) {
      reply->answer(std::unexpected(command_not_found(message->cmd)));
      return;
    }
    const InvokeJson* args = std::get_if<InvokeJson>(&message->payload);
    const json operation_args = args ? json(*args) : json::object();
    try {
      (*row)(*this, caller, operation_args, make_reply(reply));
    } catch (const std::exception& e) {
      reply->answer(std::unexpected(std::string(e.what())));
    }
    return;
  }

  if (!parts_.handler) {
    reply->answer(std::unexpected(command_not_found(message->cmd)));
    return;
  }
  commands_.push_back(PendingCommand{std::move(message->cmd), std::move(message->payload), std::move(reply)});
  run_next_command();
}

// Command bodies run off the main thread, one at a time and in the order the pages
// made the calls: a later save of an archive or write of a file always lands after
// an earlier one, and a read after a write sees it. The answer (and the last
// reference to the page's reply) comes back on the main thread.
void GtkApp::run_next_command() {
  if (command_running_ || commands_.empty()) return;
  command_running_ = true;
  struct Call {
    std::string name;
    Payload payload;
    InvokeResult result;
  };
  auto call = std::make_shared<Call>(std::move(commands_.front().name), std::move(commands_.front().payload));
  auto reply = std::move(commands_.front().reply);
  commands_.pop_front();
  run_in_background(
      [this, call] {
        try {
          auto answer = parts_.handler(call->name, call->payload);
          call->result = answer ? std::move(*answer) : std::unexpected(command_not_found(call->name));
        } catch (const std::exception& e) {
          call->result = std::unexpected(std::string(e.what()));
        }
      },
      [this, call, reply = std::move(reply)] {
        reply->answer(call->result);
        command_running_ = false;
        run_next_command();
      });
}

// Slow work leaves the main thread here, a worker per piece in flight (threads are
// reused), so that a shell command without a time limit never holds the windows, a
// download or another plugin's work.
std::expected<void, std::string> GtkApp::start_workers() {
  GError* raw = nullptr;
  pool_ = g_thread_pool_new(run_background_task, nullptr, -1, FALSE, &raw);
  if (!pool_) {
    GErrorPtr err(raw);
    return std::unexpected("cannot start the worker threads: " + error_text(err.get()));
  }
  return {};
}

void GtkApp::run_in_background(std::function<void()> work, std::function<void()> done) {
  GError* raw = nullptr;
  // A failure to start a thread still leaves the task queued for a running worker.
  if (!g_thread_pool_push(pool_, new BackgroundTask{std::move(work), std::move(done)}, &raw)) {
    GErrorPtr err(raw);
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "no new worker thread: %s", error_text(err.get()).c_str());
  }
}

void GtkApp::emit(std::string_view event, const json& payload, std::optional<std::string_view> target) {
  std::string script = "window.__tessaryEvent && window.__tessaryEvent(" +
                       to_json_text(json{{"event", event}, {"payload", payload}}) + ")";
  std::optional<std::string> label;
  if (target) label = std::string(*target);
  auto deliver = [this, script = std::move(script), label = std::move(label)] {
    for (auto& [l, w] : windows_) {
      if (label && l != *label) continue;
      webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread())
    deliver();
  else
    post_closure(std::move(deliver));
}

}  // namespace tessary::platform::gtk
