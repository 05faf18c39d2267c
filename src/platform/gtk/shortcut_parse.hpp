#pragma once
// Shortcut texts ("CmdOrCtrl+Shift+Space") as key combinations of X11.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessary::platform::gtk {

struct KeyCombination {
  unsigned modifiers = 0;  // X11 modifier masks (ControlMask, ShiftMask, Mod1Mask, Mod4Mask)
  unsigned long keysym = 0;
};

// Modifiers first, the key last, joined by "+"; names are case-insensitive.
// "CmdOrCtrl", "CommandOrControl", "Ctrl", "Control" are Control here (the Command
// key of other systems); "Super", "Cmd", "Command", "Meta" are Super; "Alt", "Option"
// are Alt. An empty part, a missing or second key, or an unknown key is an error.
std::expected<KeyCombination, std::string> parse_shortcut(std::string_view text);

}  // namespace tessary::platform::gtk
