#pragma once
// The Linux body of the layer: GTK 3 windows, each with one WebKitGTK web view, on
// GTK's main loop (X11 only). GtkApp's members are defined by concern: app.cpp its
// life (start, run, exit), window.cpp the windows, page_bridge.cpp the calls from
// the pages and the work off the main thread; web_context.cpp and asset_scheme.cpp
// set up what every web view shares. Everything here runs on the main thread unless
// a comment says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/acl.hpp"
#include "platform/application.hpp"
#include "platform/gtk/ref_ptr.hpp"
#include "platform/gtk/window.hpp"

namespace tessary::platform::gtk {

class PageReply;  // a page's pending promise (page_bridge.hpp)

// The log domain of the layer's warnings and debug lines.
inline constexpr const char* kLogDomain = "tessary";

struct BuildParts {
  std::vector<Plugin> plugins;
  InvokeHandler handler;
  SetupHook setup;
};

class GtkApp final : public Application {
 public:
  GtkApp(AppConfig config, BuildParts parts);
  ~GtkApp() override;
  // Initialises the web context, the workers and the plugins; a failure here fails
  // the build.
  std::expected<void, std::string> init();

  const AppConfig& config() const override { return config_; }
  Window* find_window(std::string_view label) override;
  std::expected<Window*, std::string> create_window(const WindowSpec& spec) override;
  std::optional<Monitor> primary_monitor() override;
  void emit(std::string_view event, const json& payload, std::optional<std::string_view> target) override;
  void post_to_main(std::function<void()> fn) override;
  void run_in_background(std::function<void()> work, std::function<void()> done) override;
  int run(RunEventHandler handler) override;
  void exit(int code) override;

  // Called by the web views' signal handlers.
  void on_page_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_destroyed(WebWindow* window);
  void open_external(WebWindow& window, const std::string& url);
  WebKitWebView* automation_view();

  // A page's call of an application command, waiting for its turn (main thread).
  struct PendingCommand {
    std::string name;
    Payload payload;
    std::shared_ptr<PageReply> reply;
  };

 private:
  std::expected<Window*, std::string> create_window_impl(const WindowSpec& spec, bool configured);
  // Starts the worker threads of run_in_background (page_bridge.cpp).
  std::expected<void, std::string> start_workers();
  // Starts the next waiting command unless one is running (main thread).
  void run_next_command();
  void on_ready();
  void request_exit(int code);

  AppConfig config_;
  BuildParts parts_;
  OperationTable operations_;
  std::unique_ptr<AccessControl> acl_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitSettings> settings_;
  GThreadPool* pool_ = nullptr;  // run_in_background's workers
  std::deque<PendingCommand> commands_;
  bool command_running_ = false;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  int configured_alive_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  RunEventHandler run_handler_;
};

// True on the thread that runs GTK's main loop.
bool on_main_thread();

// Runs fn on the main loop, from any thread; owns it until then.
void post_closure(std::function<void()> fn);

}  // namespace tessary::platform::gtk
