// The access check over the compiled-in capability sets: which window may call
// which platform operation, the refusal text, and the opener's URL scope.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/acl.hpp"
#include "shell/capabilities.hpp"

namespace tessary::platform {
namespace {

using Names = std::vector<std::string>;

// Prefixes each short name in order, so prefix "plugin:event|" with {"emit", "listen"} gives
// {"plugin:event|emit", "plugin:event|listen"}.
Names with_prefix(const std::string& prefix, std::initializer_list<const char*> names) {
  Names out;
  for (const char* n : names) out.push_back(prefix + n);
  return out;
}

// Groups 1 to 11, granted to all three windows by both sets.
Names common_operations() {
  // Concatenates the groups in listed order without removing repeats, so the 97 asserted in the
  // first test counts list entries, not distinct names.
  Names all;
  for (const Names& group : {
           with_prefix("plugin:app|", {"bundle_type", "identifier", "name", "version", "shell_version",
                                       "supports_multiple_windows", "register_listener", "remove_listener"}),
           with_prefix("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
           with_prefix("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
           with_prefix("plugin:menu|", {"new",
                                        "create_default",
                                        "get",
                                        "items",
                                        "append",
                                        "prepend",
                                        "insert",
                                        "remove",
                                        "remove_at",
                                        "text",
                                        "set_text",
                                        "is_enabled",
                                        "set_enabled",
                                        "is_checked",
                                        "set_checked",
                                        "set_accelerator",
                                        "set_icon",
                                        "set_as_app_menu",
                                        "set_as_window_menu",
                                        "set_as_help_menu",
                                        "set_as_windows_menu",
                                        "popup"}),
           with_prefix("plugin:path|", {"resolve_directory", "resolve", "normalize", "join", "is_absolute", "basename",
                                        "dirname", "extname"}),
           with_prefix("plugin:resources|", {"close"}),
           with_prefix("plugin:tray|", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
           with_prefix("plugin:webview|",
                       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}),
           with_prefix("plugin:window|", {"get_all_windows",
                                          "inner_position",
                                          "outer_position",
                                          "inner_size",
                                          "outer_size",
                                          "current_monitor",
                                          "primary_monitor",
                                          "available_monitors",
                                          "monitor_from_point",
                                          "cursor_position",
                                          "scale_factor",
                                          "theme",
                                          "title",
                                          "activity_name",
                                          "scene_identifier",
                                          "is_always_on_top",
                                          "is_closable",
                                          "is_decorated",
                                          "is_enabled",
                                          "is_focused",
                                          "is_fullscreen",
                                          "is_maximizable",
                                          "is_maximized",
                                          "is_minimizable",
                                          "is_minimized",
                                          "is_resizable",
                                          "is_visible",
                                          "internal_toggle_maximize"}),
           with_prefix("plugin:dialog|", {"message", "open", "save"}),
           with_prefix("plugin:opener|", {"open_url", "reveal_item_in_dir"}),
       }) {
    // Appends the whole group at the end, keeping each group's internal order.
    all.insert(all.end(), group.begin(), group.end());
  }
  // The vector is compared only after being copied into a std::set, so its order never affects a
  // test result.
  return all;
}

// Groups 12 to 14, from the second set alone.
const Names kSecondSetOnly = {"plugin:global-shortcut|register",
                              "plugin:global-shortcut|unregister",
                              "plugin:global-shortcut|is_registered",
                              "plugin:process|restart",
                              "plugin:updater|check",
                              "plugin:updater|download",
                              "plugin:updater|install",
                              "plugin:updater|download_and_install"};
// These three names are expected for "main" alone; the auxiliary windows must be refused them, as
// the refusal cases check for "cowork-stop".
const Names kKeychain = {"plugin:keychain|get", "plugin:keychain|set", "plugin:keychain|delete"};

// Operations that exist in the layer but no set grants.
const Names kNeverGranted = {"plugin:process|exit",
                             "plugin:opener|open_path",
                             "plugin:global-shortcut|register_all",
                             "plugin:global-shortcut|unregister_all",
                             "plugin:window|show",
                             "plugin:window|hide",
                             "plugin:window|close",
                             "plugin:window|set_focus",
                             "plugin:window|set_position",
                             "plugin:window|set_size",
                             "plugin:window|create",
                             "plugin:window|start_dragging",
                             "plugin:window|set_cursor_grab",
                             "plugin:window|set_cursor_icon",
                             "plugin:window|set_ignore_cursor_events",
                             "plugin:window|destroy",
                             "plugin:webview|create_webview",
                             "plugin:dialog|ask",
                             "plugin:app|app_hide",
                             "plugin:updater|CHECK",
                             "plugin:updater|check ",
                             ""};

// Each test gets a fresh fixture, so every test reads the compiled capability sets again and
// builds its own AccessControl from them.
class AclTest : public ::testing::Test {
 protected:
  std::vector<Capability> sets = shell::compiled_capabilities();
  // Declared after sets on purpose: members initialise in declaration order, so acl reads a filled
  // vector; swapping the two lines would hand it one not yet constructed.
  AccessControl acl{sets};

  // Every name any set mentions, plus names that must stay refused.
  std::set<std::string> universe() const {
    // Seeds the probe set with names no capability lists, such as the empty string,
    // "plugin:updater|CHECK" and "plugin:updater|check " with a trailing space, so a grant of any
    // of them would show up in granted_to.
    std::set<std::string> all(kNeverGranted.begin(), kNeverGranted.end());
    // Adds every permission of every set, whatever windows that set names, so a name granted to
    // one window is also probed for the others.
    for (const auto& set : sets) all.insert(set.permissions.begin(), set.permissions.end());
    return all;
  }
  // Only names in universe() are probed, so the returned set is the window's grants within that
  // universe, each checked from the app's own origin.
  std::set<std::string> granted_to(const std::string& window) const {
    std::set<std::string> out;
    for (const auto& op : universe()) {
      // check returns an expected-like value whose truth means allowed; its error text is only
      // read in the refusal test.
      if (acl.check(op, Caller{window, std::string(kAppOrigin)})) out.insert(op);
    }
    return out;
  }
};

TEST_F(AclTest, EachWindowGetsExactlyItsOperations) {
  Names expected = common_operations();
  // Checked before the second-set names are added, so a change to any of groups 1 to 11 fails here
  // first.
  ASSERT_EQ(expected.size(), 97u);
  expected.insert(expected.end(), kSecondSetOnly.begin(), kSecondSetOnly.end());
  const std::set<std::string> auxiliary(expected.begin(), expected.end());
  // 97 common names plus 8 second-set names give 105 only if no name repeats across the lists; a
  // duplicate would shrink the set and fail this line.
  ASSERT_EQ(auxiliary.size(), 105u);
  // The main window's expected set is the auxiliary one plus the three keychain names, 108 in all.
  std::set<std::string> main = auxiliary;
  main.insert(kKeychain.begin(), kKeychain.end());

  // Exact set equality, so a missing grant and an extra grant both fail.
  EXPECT_EQ(granted_to("cowork-overlay"), auxiliary);
  EXPECT_EQ(granted_to("cowork-stop"), auxiliary);
  EXPECT_EQ(granted_to("main"), main);
}

// Each case is refused for a different reason: no set grants the name, the name is granted but not
// to that window, the label is unknown, or the origin is not the app's.
TEST_F(AclTest, RefusalsCarryTheNameAsRequested) {
  struct Case {
    std::string operation;
    Caller caller;
  };
  // Built once here because Caller takes a std::string while kAppOrigin is a string_view-like
  // constant wrapped in std::string.
  const std::string app(kAppOrigin);
  const Case cases[] = {
      {"plugin:process|exit", {"main", app}},
      {"plugin:process|exit", {"cowork-stop", app}},
      {"plugin:opener|open_path", {"main", app}},
      {"plugin:global-shortcut|unregister_all", {"cowork-overlay", app}},
      {"plugin:window|set_ignore_cursor_events", {"cowork-overlay", app}},
      {"plugin:keychain|get", {"cowork-stop", app}},
      // A window of another label gets nothing.
      {"plugin:event|emit", {"settings", app}},
      {"plugin:window|cursor_position", {"Main", app}},
      {"plugin:window|cursor_position", {"", app}},
      // Another origin in an application window gets nothing either.
      {"plugin:event|emit", {"main", "https://example.com"}},
      {"plugin:dialog|message", {"cowork-stop", "http://127.0.0.1:8790"}},
      {"plugin:dialog|message", {"main", ""}},
  };
  // No case may be allowed; ASSERT stops the loop at the first one that is, so its error text is
  // never read.
  for (const Case& c : cases) {
    // Labels each failure with operation, window and origin, since several cases share an
    // operation.
    SCOPED_TRACE(c.operation + " from " + c.caller.window_label + " at " + c.caller.origin);
    auto result = acl.check(c.operation, c.caller);
    ASSERT_FALSE(result.has_value());
    // The message embeds the operation exactly as requested, e.g. "Command plugin:process|exit not
    // allowed by ACL".
    EXPECT_EQ(result.error(), "Command " + c.operation + " not allowed by ACL");
  }
}

// These names sit in groups that also hold refused siblings, e.g. "plugin:process|restart" is
// granted while "plugin:process|exit" is not; each must be granted to all three windows.
TEST_F(AclTest, PartEdgeCasesThatAreGranted) {
  const std::string app(kAppOrigin);
  for (const char* window : {"main", "cowork-overlay", "cowork-stop"}) {
    SCOPED_TRACE(window);
    EXPECT_TRUE(acl.check("plugin:updater|check", {window, app}));
    EXPECT_TRUE(acl.check("plugin:process|restart", {window, app}));
    EXPECT_TRUE(acl.check("plugin:opener|reveal_item_in_dir", {window, app}));
    EXPECT_TRUE(acl.check("plugin:global-shortcut|is_registered", {window, app}));
  }
}

TEST(AclCustomOrigin, TheLayerMayNameItsOwnOrigin) {
  // Fields are name, window labels, permissions and an opener scope, empty here; the scope's first
  // list allows URL patterns and its second denies them.
  const std::vector<Capability> sets{{"s", {"main"}, {"plugin:event|emit"}, {}}};
  AccessControl acl(sets, "http://localhost:5050");
  EXPECT_TRUE(acl.check("plugin:event|emit", {"main", "http://localhost:5050"}));
  EXPECT_FALSE(acl.check("plugin:event|emit", {"main", std::string(kAppOrigin)}));
}

TEST(OpenerScope, CompiledScopeAllowsMailTelAndWebOnly) {
  const auto sets = shell::compiled_capabilities();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"tel:+390212345678", true},
      {"http://example.com", true},
      {"https://example.com/a/b?c=d#e", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https:example.com", false},
      {" https://example.com", false},
      {"/home/user/doc.pdf", false},
      {"", false},
  };
  // Each URL is checked against the compiled sets' combined scope, and the trace names the URL
  // that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(sets, c.url), c.allowed);
  }
}

// Set "a" only allows and set "b" only denies; the deny in "b" still overrides the allow in "a",
// so scopes are combined across sets before matching.
TEST(OpenerScope, DenyWinsOverAllowAndStarCrossesSlashes) {
  std::vector<Capability> sets{{"a", {"main"}, {}, {{"https://*"}, {}}},
                               {"b", {"main"}, {}, {{}, {"https://*.internal/*"}}}};
  EXPECT_TRUE(opener_url_allowed(sets, "https://example.com/x/y/z"));
  EXPECT_FALSE(opener_url_allowed(sets, "https://db.internal/admin"));
  // With no sets there is no allow pattern, so every URL is refused.
  EXPECT_FALSE(opener_url_allowed({}, "https://example.com"));
}

}  // namespace
}  // namespace tessary::platform
