// toggle_main_window: what one shortcut event does to the main window.
#include <gtest/gtest.h>

#include "fake_application.hpp"
#include "shell/shortcut.hpp"

namespace tessary::shell {
namespace {

using platform::ShortcutState;
using testing::FakeApplication;

struct ToggleCase {
  const char* name;
  bool visible, focused, visible_error, focused_error;
  std::vector<std::string> expected;
};

class ToggleTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ToggleTest, PressActsByVisibilityAndFocus) {
  const auto& c = GetParam();
  FakeApplication app;
  auto& main = app.add("main");
  main.visible = c.visible;
  main.focused = c.focused;
  main.visible_error = c.visible_error;
  main.focused_error = c.focused_error;
  toggle_main_window(app, kToggleShortcut, ShortcutState::Pressed);
  EXPECT_EQ(main.calls, c.expected);
  EXPECT_EQ(main.queries, 2) << "both queries are asked every time";
}

INSTANTIATE_TEST_SUITE_P(Table, ToggleTest,
                         ::testing::Values(ToggleCase{"VisibleFocused", true, true, false, false, {"hide"}},
                                           ToggleCase{"VisibleUnfocused", true, false, false, false, {"show", "focus"}},
                                           ToggleCase{"HiddenFocused", false, true, false, false, {"show", "focus"}},
                                           ToggleCase{"Hidden", false, false, false, false, {"show", "focus"}},
                                           ToggleCase{
                                               "VisibilityQueryFails", true, true, true, false, {"show", "focus"}},
                                           ToggleCase{"FocusQueryFails", true, true, false, true, {"show", "focus"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToggleMainWindow, ReleaseDoesNothing) {
  FakeApplication app;
  auto& main = app.add("main");
  main.visible = main.focused = true;
  toggle_main_window(app, kToggleShortcut, ShortcutState::Released);
  EXPECT_TRUE(main.calls.empty());
  EXPECT_EQ(main.queries, 0);
}

TEST(ToggleMainWindow, FocusIsAskedEvenWhenShowFailsAndAuxiliaryWindowsAreNeverTouched) {
  FakeApplication app;
  auto& main = app.add("main");
  main.operations_fail = true;
  auto& stop = app.add("cowork-stop");
  stop.visible = stop.focused = true;
  toggle_main_window(app, kToggleShortcut, ShortcutState::Pressed);
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(stop.calls.empty());
}

TEST(ToggleMainWindow, NoMainWindowIsNoError) {
  FakeApplication app;
  auto& overlay = app.add("cowork-overlay");
  toggle_main_window(app, kToggleShortcut, ShortcutState::Pressed);
  EXPECT_TRUE(overlay.calls.empty());
}

}  // namespace
}  // namespace tessary::shell
