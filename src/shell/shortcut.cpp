#include "shortcut.hpp"

namespace tessary::shell {

void toggle_main_window(platform::Application& app, const std::string&, platform::ShortcutState state) {
  if (state == platform::ShortcutState::Released) return;
  platform::Window* window = app.find_window("main");
  if (!window) return;
  // Both queries are asked every time; an error counts as false.
  bool visible = window->is_visible().value_or(false);
  bool focused = window->is_focused().value_or(false);
  if (visible && focused) {
    (void)window->hide();
  } else {
    (void)window->show();
    (void)window->focus();
  }
}

}  // namespace tessary::shell
