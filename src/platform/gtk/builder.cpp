// Builder: collects the plugins, the command handler and the setup hook, then
// brings up GTK (X11 only) and the application.
#include <gdk/gdkx.h>

#include "platform/gtk/app.hpp"
#include "platform/gtk/web_painting.hpp"

namespace tessary::platform {

struct Builder::State {
  gtk::BuildParts parts;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  state_->parts.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  state_->parts.handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  state_->parts.setup = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(AppConfig config) {
  // The global shortcut and the overlay windows need X11 (key grabs, input shapes,
  // keep-above); under Wayland GTK runs through Xwayland.
  gdk_set_allowed_backends("x11");
  // Before GTK starts threads of its own: the painter's choice is a variable of the
  // environment the page process inherits.
  gtk::choose_web_painting();
  g_set_prgname(config.package.package_name.c_str());
  g_set_application_name(config.package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open the X display ") +
                           (display && *display ? display : "(DISPLAY is not set)"));
  }
  auto app = std::make_unique<gtk::GtkApp>(std::move(config), std::move(state_->parts));
  if (auto r = app->init(); !r) return std::unexpected(r.error());
  return app;
}

}  // namespace tessary::platform
