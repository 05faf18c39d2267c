// The global shortcut: parsing the text, and the grab on a real X display (the
// test display of scripts/test): presses are delivered, a held combination is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../shell/fake_application.hpp"
#include "platform/gtk/shortcut_parse.hpp"
#include "platform/plugins.hpp"

// X11 last: its macros (None, Bool, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace tessary::platform {
namespace {

using gtk::parse_shortcut;

// "CmdOrCtrl" maps to ControlMask, names ignore case, Alt maps to Mod1Mask, Super to Mod4Mask, and
// the letter K to the lower-case keysym XK_k.
TEST(ShortcutText, Parses) {
  struct Case {
    const char* text;
    unsigned mods;
    unsigned long keysym;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", ControlMask | ShiftMask, XK_space},
      {"commandorcontrol+shift+space", ControlMask | ShiftMask, XK_space},
      {"Ctrl+Alt+K", ControlMask | Mod1Mask, XK_k},
      {"Super+F12", Mod4Mask, XK_F12},
      {"Shift+5", ShiftMask, XK_5},
      {"F1", 0, XK_F1},
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->modifiers, c.mods) << c.text;
    EXPECT_EQ(r->keysym, c.keysym) << c.text;
  }
}

// Refused: no key, an empty part, a key before a modifier, two keys, unknown key names such as
// "Spacebar" and "F25", the unknown modifier "Hyper", and a leading plus.
TEST(ShortcutText, RefusesWhatIsNotOneKeyAfterModifiers) {
  for (const char* bad : {"", "CmdOrCtrl+Shift", "CmdOrCtrl++Space", "Space+Shift", "Ctrl+A+B", "Ctrl+Spacebar",
                          "Ctrl+F25", "Hyper+Space", "+Space"}) {
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
  }
  // The plugin refuses the same texts before anything is grabbed.
  EXPECT_FALSE(global_shortcut_plugin("CmdOrCtrl+Shift", {}));
}

// other_ is a second X connection, separate from GTK's, used to inject key events and to hold
// grabs as another client would.
class GlobalShortcutOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // The backend must be chosen before gtk_init_check, so GDK uses X11 even when a Wayland
    // display is present.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "the X display cannot be opened";
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (other_) XCloseDisplay(other_);
  }

  // Sends Ctrl down, Shift down, key down, key up, Shift up, Ctrl up, which is the CmdOrCtrl+Shift
  // combination both X11 tests register.
  void press(KeySym key) {
    KeyCode ctrl = XKeysymToKeycode(other_, XK_Control_L), shift = XKeysymToKeycode(other_, XK_Shift_L);
    KeyCode code = XKeysymToKeycode(other_, key);
    XTestFakeKeyEvent(other_, ctrl, True, 0);
    XTestFakeKeyEvent(other_, shift, True, 0);
    XTestFakeKeyEvent(other_, code, True, 0);
    XTestFakeKeyEvent(other_, code, False, 0);
    XTestFakeKeyEvent(other_, shift, False, 0);
    XTestFakeKeyEvent(other_, ctrl, False, 0);
    // Flushes the queued fake events to the server; without it they could stay buffered while the
    // main loop waits.
    XFlush(other_);
  }

  // Spins the default GLib context without blocking until the predicate holds or five seconds
  // pass, then returns the predicate's final value.
  template <typename Pred>
  bool pump_until(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
  }

  Display* other_ = nullptr;
  testing::FakeApplication app_;
};

TEST_F(GlobalShortcutOnX11, DeliversPressAndReleaseToTheHandler) {
  std::vector<ShortcutState> seen;
  std::string fired;
  // The handler receives the shortcut text as registered and the state of each event.
  auto plugin = global_shortcut_plugin("CmdOrCtrl+Shift+F7", [&](Application&, const std::string& s, ShortcutState st) {
    fired = s;
    seen.push_back(st);
  });
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->init(app_));
  press(XK_F7);
  // One press yields two events, so the loop waits for both Pressed and Released.
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; })) << "events seen: " << seen.size();
  EXPECT_EQ(fired, "CmdOrCtrl+Shift+F7");
  EXPECT_EQ(seen, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
}

TEST_F(GlobalShortcutOnX11, ACombinationHeldByAnotherClientIsRefused) {
  KeyCode code = XKeysymToKeycode(other_, XK_F8);
  // The other connection grabs Ctrl+Shift+F8 on the root window first, and XSync waits until the
  // server has taken it before the plugin tries the same grab.
  XGrabKey(other_, code, ControlMask | ShiftMask, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync);
  XSync(other_, False);
  auto plugin = global_shortcut_plugin("CmdOrCtrl+Shift+F8", {});
  ASSERT_TRUE(plugin);
  auto r = plugin->init(app_);
  ASSERT_FALSE(r);
  // The failure must name both the shortcut text and the X error BadAccess.
  EXPECT_NE(r.error().find("CmdOrCtrl+Shift+F8"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("BadAccess"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tessary::platform
