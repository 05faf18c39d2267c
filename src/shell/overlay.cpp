/*
 * Describes and manages the two hidden cowork windows. overlay_window_specs derives their geometry
 * from a monitor, create_overlay_windows builds them at setup, and show_overlay_windows toggles
 * them later by label.
 */
#include "overlay.hpp"

namespace tessary::shell {

std::pair<platform::WindowSpec, platform::WindowSpec> overlay_window_specs(const platform::Monitor& display) {
  // A non-positive scale is treated as 1. Example: 2880 by 1800 pixels at scale 2 gives W 1440 and
  // H 900. The stop window then sits at x = 1440*0.5-110 = 610, centred for its width of 220.
  const double scale = display.scale > 0 ? display.scale : 1.0;
  const double w = static_cast<double>(display.width_px) / scale;
  const double h = static_cast<double>(display.height_px) / scale;

  platform::WindowSpec overlay;
  overlay.label = "cowork-overlay";
  overlay.page = "index.html#cowork-overlay";
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.visible = false;
  overlay.focused = false;
  overlay.x = 0;
  overlay.y = 0;
  overlay.width = w;
  overlay.height = h;
  overlay.create_at_start = false;
  overlay.closable = false;

  platform::WindowSpec stop;
  stop.label = "cowork-stop";
  stop.page = "index.html#cowork-stop";
  stop.transparent = true;
  stop.decorations = false;
  stop.always_on_top = true;
  stop.visible = false;
  stop.x = w * 0.5 - 110;
  stop.y = 10;
  stop.width = 220;
  stop.height = 44;
  stop.create_at_start = false;
  stop.closable = false;
  return {overlay, stop};
}

std::expected<void, std::string> create_overlay_windows(platform::Application& app) {
  auto display = app.primary_monitor();
  if (!display) return {};
  auto [overlay_spec, stop_spec] = overlay_window_specs(*display);
  auto overlay = app.create_window(overlay_spec);
  if (!overlay) return std::unexpected(overlay.error());
  (void)(*overlay)->set_ignore_cursor_events(true);
  if (auto stop = app.create_window(stop_spec); !stop) return std::unexpected(stop.error());
  return {};
}

void show_overlay_windows(platform::Application& app, bool visible) {
  // These labels must match those set in overlay_window_specs, or find_window returns nothing and
  // the window is passed over.
  for (const char* label : {"cowork-overlay", "cowork-stop"}) {
    if (platform::Window* w = app.find_window(label)) {
      if (visible)
        (void)w->show();
      else
        (void)w->hide();
    }
  }
}

}  // namespace tessary::shell
