#pragma once
// The webview-shell layer: an application with windows that show the embedded
// front end, a command bridge from page to native, events between windows, and
// plugins. This header says what the layer offers; src/platform/gtk/ is the
// Linux body. Subsystems 1 and 2 call only this.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "invoke.hpp"
#include "operations.hpp"

namespace tessary::platform {

struct Monitor {
  uint32_t width_px = 0, height_px = 0;  // physical pixels
  double scale = 1.0;
  int x = 0, y = 0;  // physical pixels
};

// A window with one web view of the same label. Every method runs on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<bool, std::string> is_focused() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
};

class Application;

// A plugin: a name, an initialisation step run while the application is built
// (in registration order), and the operations it offers to pages.
struct Plugin {
  std::string name;  // "dialog", "opener", "updater", "process", "global-shortcut"
  std::function<std::expected<void, std::string>(Application&)> init;
  std::function<void(OperationTable&)> operations;
};

using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
enum class RunEvent { Ready, ExitRequested, Exit };
using RunEventHandler = std::function<void(Application&, RunEvent)>;

class Application {
 public:
  virtual ~Application() = default;
  virtual const AppConfig& config() const = 0;

  // Windows, by label; nullptr when there is none (it was closed or never made).
  virtual Window* find_window(std::string_view label) = 0;
  virtual std::expected<Window*, std::string> create_window(const WindowSpec& spec) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Events between windows: to every window, or to the window of one label.
  virtual void emit(std::string_view event, const json& payload, std::optional<std::string_view> target = {}) = 0;

  // Runs fn on the main thread; safe from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Runs `work` on a worker thread, then `done` (when given) on the main thread.
  // Separate calls may run side by side; the one way the layer and its plugins
  // leave the main thread for slow work. Safe from any thread.
  virtual void run_in_background(std::function<void()> work, std::function<void()> done = {}) = 0;

  // Runs the event loop until it ends; returns its exit code.
  virtual int run(RunEventHandler handler) = 0;
  virtual void exit(int code) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(Plugin plugin);
  // The application's commands: every page call that is not a platform operation.
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Initialises the platform, the plugins (in order) and the application.
  std::expected<std::unique_ptr<Application>, std::string> build(AppConfig config);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::platform
