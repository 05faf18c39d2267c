#include "platform/gtk/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/gtk/web_context.hpp"
#include "platform/gtk/web_painting.hpp"
#include "platform/plugins.hpp"

namespace tessary::platform::gtk {

namespace {

std::thread::id g_main_thread;

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_closure(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkApp::GtkApp(AppConfig config, BuildParts parts) : config_(std::move(config)), parts_(std::move(parts)) {}

GtkApp::~GtkApp() {
  if (pool_) g_thread_pool_free(pool_, FALSE, FALSE);
}

std::expected<void, std::string> GtkApp::init() {
  g_main_thread = std::this_thread::get_id();

  if (!config_.icon_png.empty()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    if (gdk_pixbuf_loader_write(loader.get(), config_.icon_png.data(), config_.icon_png.size(), &raw) &&
        gdk_pixbuf_loader_close(loader.get(), &raw)) {
      gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
    } else {
      GErrorPtr err(raw);
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "application icon not loaded: %s", error_text(err.get()).c_str());
    }
  }

  web_context_ = make_web_context(*this);
  settings_ = make_web_settings(web_context_.get());
  // GPU compositing gives each web view a compositor of its own (a GL context, its
  // buffers and threads) in the shared web process, about 8-10 MiB with a software
  // GL. A window created hidden (the auxiliary windows, shown only while the agent
  // works) draws nothing until shown, so its view takes on compositing then.
  hidden_settings_ = make_web_settings(web_context_.get());
  webkit_settings_set_hardware_acceleration_policy(hidden_settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (auto started = start_workers(); !started) return started;

  acl_ = std::make_unique<AccessControl>(config_.capabilities);
  register_core_operations(operations_);
  for (auto& plugin : parts_.plugins) {
    if (plugin.operations) plugin.operations(operations_);
  }
  for (auto& plugin : parts_.plugins) {
    if (!plugin.init) continue;
    if (auto r = plugin.init(*this); !r) return std::unexpected(r.error());
  }
  return {};
}

void GtkApp::post_to_main(std::function<void()> fn) { post_closure(std::move(fn)); }

void GtkApp::on_ready() {
  for (const auto& spec : config_.windows) {
    if (!spec.create_at_start) continue;
    if (auto w = create_window_impl(spec, true); !w) {
      std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  // The first window's load has started the page process, which every later web
  // view shares: nothing started from here on inherits the painter's choice.
  end_web_painting_choice();
  if (parts_.setup) {
    if (auto r = parts_.setup(*this); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (run_handler_) run_handler_(*this, RunEvent::Ready);
}

int GtkApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  post_closure([this] { on_ready(); });
  running_ = true;
  if (!exit_requested_) gtk_main();
  running_ = false;
  if (run_handler_) run_handler_(*this, RunEvent::Exit);
  return exit_code_;
}

void GtkApp::request_exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(*this, RunEvent::ExitRequested);
  if (running_) gtk_main_quit();
}

void GtkApp::exit(int code) {
  if (on_main_thread())
    request_exit(code);
  else
    post_closure([this, code] { request_exit(code); });
}

}  // namespace tessary::platform::gtk
