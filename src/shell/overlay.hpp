#pragma once
#include <expected>
#include <string>
#include <utility>

#include "platform/application.hpp"

namespace tessary::shell {

// The hidden windows "cowork-overlay" (covers the main display, click-through) and
// "cowork-stop" (220 by 44 points, top centre), from the main display's size in
// pixels and its scale: W = width / scale, H = height / scale, kept fractional.
// Both live for the whole run: the window manager's close only hides them, and the
// next `cowork_overlay {show: true}` shows them again.
std::pair<platform::WindowSpec, platform::WindowSpec> overlay_window_specs(const platform::Monitor& display);

// The setup hook: builds both windows once, hidden. No main display: no windows,
// and success. An error of either build is returned (start-up then fails).
std::expected<void, std::string> create_overlay_windows(platform::Application& app);

// What `cowork_overlay` does: shows "cowork-overlay" and then "cowork-stop" (so the
// stop window ends up focused), or hides both. A window that does not exist is
// passed over, and failures of the window operations are ignored. Main thread.
void show_overlay_windows(platform::Application& app, bool visible);

}  // namespace tessary::shell
