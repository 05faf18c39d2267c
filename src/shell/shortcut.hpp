#pragma once
#include <string>

#include "platform/application.hpp"
#include "platform/plugins.hpp"

namespace tessary::shell {

// The one global shortcut of the application.
inline constexpr const char* kToggleShortcut = "CmdOrCtrl+Shift+Space";

// Shows and focuses the main window, or hides it when it is visible and focused.
// Acts on presses only; a missing window or a failed query or operation is no error.
void toggle_main_window(platform::Application& app, const std::string& shortcut, platform::ShortcutState state);

}  // namespace tessary::shell
