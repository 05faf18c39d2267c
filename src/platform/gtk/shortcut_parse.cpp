// Key and modifier names as X11 keysyms and masks (no display needed).
#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/gtk/shortcut_parse.hpp"

namespace tessary::platform::gtk {

namespace {

// Expects an already lowercased name; parse_shortcut lowers each part before asking.
std::optional<unsigned> modifier_mask(const std::string& name) {
  if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") return ControlMask;
  if (name == "shift") return ShiftMask;
  if (name == "alt" || name == "option") return Mod1Mask;
  if (name == "super" || name == "cmd" || name == "command" || name == "meta") return Mod4Mask;
  return std::nullopt;
}

std::optional<unsigned long> key_symbol(std::string_view key) {
  static const std::pair<std::string_view, unsigned long> kNamed[] = {
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"plus", XK_plus},
      {"minus", XK_minus},
  };
  // Lowercased here as well, so "PageUp" or "ESC" match the table entries.
  std::string k = ascii_lower(key);
  for (auto [name, sym] : kNamed)
    if (name == k) return sym;
  // After lowering, letters map onto the contiguous lowercase keysyms: "K" becomes "k", XK_a + 10;
  // a digit such as "7" gives XK_0 + 7.
  if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    if (std::isdigit(static_cast<unsigned char>(k[0]))) return XK_0 + (k[0] - '0');
    return XK_a + (k[0] - 'a');
  }
  // "f" followed by one or two digits; a lone "f" was already taken as a letter above.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' &&
      std::all_of(k.begin() + 1, k.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // stoi cannot throw here, because every following character is a digit and there are at most
    // two; "f13" gives XK_F1 + 12, while "f0" or "f25" fall through to nullopt.
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<KeyCombination, std::string> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits at every "+", so "Ctrl++" yields an empty part and fails; a plus key must be written
  // "plus". An empty text yields one empty part.
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  KeyCombination combo;
  bool have_key = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    if (part.empty()) return std::unexpected("empty part in shortcut \"" + std::string(text) + "\"");
    // Anything after the key fails, a modifier name included.
    if (have_key) return std::unexpected("the key must come last in shortcut \"" + std::string(text) + "\"");
    if (auto mask = modifier_mask(ascii_lower(part))) {
      // Repeated modifiers simply OR together, so "Ctrl+Control+A" equals "Ctrl+A".
      combo.modifiers |= *mask;
      continue;
    }
    auto sym = key_symbol(part);
    if (!sym)
      return std::unexpected("unknown key \"" + std::string(part) + "\" in shortcut \"" + std::string(text) + "\"");
    combo.keysym = *sym;
    have_key = true;
  }
  // A text made only of modifiers, such as "Ctrl+Shift", has no key and fails.
  if (!have_key) return std::unexpected("no key in shortcut \"" + std::string(text) + "\"");
  return combo;
}

}  // namespace tessary::platform::gtk
