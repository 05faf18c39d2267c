// The layer's own operations: events, application facts, paths, the groups Linux
// answers with an error, and the cursor query.
#include "plugin_fixture.hpp"

// After GoogleTest: Xlib defines macros (None, Bool) that its headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tessary::platform {
namespace {

using testing::call;
using testing::FakeApp;

// Each call answers null and adds one record to the app's emitted list. "emit" leaves the target
// empty, so the event goes to every window. "emit_to" keeps the label it was given. The name
// "a:b/c_d" shows that colons, slashes and underscores are accepted in event names.
TEST(CoreEvents, EmitReachesEveryWindowOrOneTarget) {
  FakeApp app;
  EXPECT_EQ(call(app, "plugin:event|emit", {{"event", "cowork-stop"}, {"payload", nullptr}}), json(nullptr));
  EXPECT_EQ(call(app, "plugin:event|emit_to", {{"target", "main"}, {"event", "a:b/c_d"}, {"payload", {{"n", 1}}}}),
            json(nullptr));
  // ASSERT rather than EXPECT, so the indexing below never runs past the end when fewer events
  // were recorded.
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].event, "cowork-stop");
  EXPECT_EQ(app.emitted[0].target, std::nullopt);
  EXPECT_EQ(app.emitted[1].target, "main");
  EXPECT_EQ(app.emitted[1].payload, (json{{"n", 1}}));
}

// Two listens on the same event must yield different ids, and unlisten with one of them answers
// null. Each bad argument set must be refused by both listen and emit: an empty name, a space,
// angle brackets, a number, or no "event" key at all.
TEST(CoreEvents, ListenHandsOutDistinctIdsAndRefusesBadNames) {
  FakeApp app;
  auto a = call(app, "plugin:event|listen", {{"event", "cowork-stop"}});
  auto b = call(app, "plugin:event|listen", {{"event", "cowork-stop"}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(call(app, "plugin:event|unlisten", {{"event", "cowork-stop"}, {"id", *a}}), json(nullptr));
  for (const json& args :
       {json{{"event", ""}}, json{{"event", "a b"}}, json{{"event", "<x>"}}, json{{"event", 5}}, json::object()}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call(app, "plugin:event|listen", args));
    EXPECT_FALSE(call(app, "plugin:event|emit", args));
  }
  // A refused emit must fail before it reaches FakeApp::emit, so nothing may have been recorded.
  EXPECT_TRUE(app.emitted.empty());
}

// The expected strings are the values set in the FakeApp constructor, so each answer is read from
// the app's configuration.
TEST(CoreApp, FactsComeFromTheConfiguration) {
  FakeApp app;
  EXPECT_EQ(call(app, "plugin:app|identifier", {}), json("app.tessary.plugin-test"));
  EXPECT_EQ(call(app, "plugin:app|name", {}), json("Doravel WORKLOFT"));
  EXPECT_EQ(call(app, "plugin:app|version", {}), json("0.2.7"));
  EXPECT_EQ(call(app, "plugin:app|supports_multiple_windows", {}), json(true));
}

// Worked cases: normalize drops ".", lets "b/.." cancel and strips the trailing slash, so
// "/a/./b/../c/" gives "/a/c". An empty path gives ".". In join, the later "/b" does not restart
// the path and "../c" cancels "b", giving "a/c". In resolve, the absolute "/c" restarts the path
// and "d/.." cancels, giving "/c". extname keeps only the last suffix, without its dot.
TEST(CorePaths, LexicalOperations) {
  FakeApp app;
  struct Case {
    const char* op;
    json args;
    OperationResult expected;
  };
  const Case cases[] = {
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, json("/a/c")},
      {"plugin:path|normalize", {{"path", ""}}, json(".")},
      {"plugin:path|join", {{"paths", {"a", "/b", "../c"}}}, json("a/c")},
      {"plugin:path|is_absolute", {{"path", "/x"}}, json(true)},
      {"plugin:path|is_absolute", {{"path", "x/y"}}, json(false)},
      {"plugin:path|basename", {{"path", "/a/b/report.pdf"}, {"ext", ".pdf"}}, json("report")},
      {"plugin:path|basename", {{"path", "/a/b/"}}, json("b")},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, json("/a/b")},
      {"plugin:path|dirname", {{"path", "c.txt"}}, json(".")},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, json("gz")},
      {"plugin:path|resolve", {{"paths", {"/a", "b", "/c", "d/.."}}}, json("/c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    EXPECT_EQ(call(app, c.op, c.args), c.expected);
  }
  // A name without a dot has no extension and gets an error rather than an empty string. A
  // non-string path and an unknown directory name are refused too.
  EXPECT_FALSE(call(app, "plugin:path|extname", {{"path", "/a/Makefile"}}));
  EXPECT_FALSE(call(app, "plugin:path|normalize", {{"path", 3}}));
  EXPECT_FALSE(call(app, "plugin:path|resolve_directory", {{"directory", "nowhere"}}));
}

// Only the end of the path is checked, because the base folder depends on the environment the
// tests run in. The bundle id comes before the extra path piece.
TEST(CorePaths, ApplicationFoldersAreNamedAfterTheBundle) {
  FakeApp app;
  auto dir = call(app, "plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "edge"}});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->get<std::string>().ends_with("/app.tessary.plugin-test/edge")) << *dir;
}

// Each operation must fail even with empty arguments. Its message starts with the operation's own
// name and a colon, then carries the common phrase.
TEST(CoreUnavailable, MenusTrayAndImagesAnswerAClearError) {
  FakeApp app;
  for (const char* op : {"plugin:menu|new", "plugin:menu|popup", "plugin:tray|new", "plugin:tray|set_tooltip",
                         "plugin:image|from_bytes", "plugin:window|activity_name"}) {
    SCOPED_TRACE(op);
    auto r = call(app, op, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(std::string(op) + ": ")) << r.error();
    EXPECT_NE(r.error().find("not available on Linux"), std::string::npos);
  }
}

// The pointer is moved to the main monitor's origin, scaled to physical pixels, plus an offset.
// The answer must be that offset alone. For example, a monitor at x=1920 with scale 2, warped to
// 3840+37, must answer x=37.
TEST(CoreWindow, CursorPositionIsInPhysicalPixelsOfTheMainDisplay) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  FakeApp app;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  GdkMonitor* main = gdk_display_get_primary_monitor(display);
  // Without a primary monitor, the first monitor serves as the main display.
  if (!main) main = gdk_display_get_monitor(display, 0);
  GdkRectangle geo;
  gdk_monitor_get_geometry(main, &geo);
  const int scale = gdk_monitor_get_scale_factor(main);
  for (auto [px, py] : {std::pair{37, 21}, std::pair{640, 480}}) {
    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, (geo.x * scale) + px, (geo.y * scale) + py);
    // XSync waits until the server has applied the warp, so the query below sees the new position.
    XSync(x, False);
    EXPECT_EQ(call(app, "plugin:window|cursor_position", {}), (json{{"x", px}, {"y", py}}));
  }
}

// FakeApp::find_window always returns null, so any label is unknown and gets this exact message.
TEST(CoreWindow, QueriesAboutAnUnknownWindowAreRefused) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  FakeApp app;
  auto r = call(app, "plugin:window|inner_size", {{"label", "settings"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window not found: settings");
  EXPECT_EQ(call(app, "plugin:window|get_all_windows", {}), json::array());
}

}  // namespace
}  // namespace tessary::platform
