// The overlay and stop windows: geometry from the main display, and the setup hook.
#include <gtest/gtest.h>

#include "fake_application.hpp"
#include "shell/overlay.hpp"

namespace tessary::shell {
namespace {

using platform::Monitor;
using testing::FakeApplication;

struct GeometryCase {
  uint32_t width_px, height_px;
  double scale;
  double w, h, stop_x;
};

class OverlayGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(OverlayGeometry, CoversTheDisplayWithTheStopWindowTopCentre) {
  const auto& c = GetParam();
  auto [overlay, stop] = overlay_window_specs(Monitor{c.width_px, c.height_px, c.scale});
  EXPECT_DOUBLE_EQ(overlay.width, c.w);
  EXPECT_DOUBLE_EQ(overlay.height, c.h);
  EXPECT_EQ(overlay.x, 0.0);
  EXPECT_EQ(overlay.y, 0.0);
  EXPECT_DOUBLE_EQ(*stop.x, c.stop_x);
  EXPECT_EQ(*stop.y, 10.0);
  EXPECT_EQ(stop.width, 220.0);
  EXPECT_EQ(stop.height, 44.0);
}

INSTANTIATE_TEST_SUITE_P(Displays, OverlayGeometry,
                         ::testing::Values(GeometryCase{2880, 1800, 2.0, 1440, 900, 610},
                                           GeometryCase{1920, 1080, 1.0, 1920, 1080, 850},
                                           GeometryCase{3024, 1964, 2.0, 1512, 982, 646},
                                           // a pixel count that does not divide evenly keeps its fraction
                                           GeometryCase{3025, 1965, 2.0, 1512.5, 982.5, 646.25},
                                           GeometryCase{2560, 1600, 1.5, 2560 / 1.5, 1600 / 1.5, 2560 / 3.0 - 110}));

TEST(OverlaySpecs, HiddenUndecoratedTransparentOnTopWithTheirPages) {
  auto [overlay, stop] = overlay_window_specs(Monitor{1920, 1080, 1.0});
  EXPECT_EQ(overlay.label, "cowork-overlay");
  EXPECT_EQ(overlay.page, "index.html#cowork-overlay");
  EXPECT_EQ(stop.label, "cowork-stop");
  EXPECT_EQ(stop.page, "index.html#cowork-stop");
  for (const auto* spec : {&overlay, &stop}) {
    EXPECT_FALSE(spec->visible) << spec->label;
    EXPECT_FALSE(spec->decorations) << spec->label;
    EXPECT_TRUE(spec->transparent) << spec->label;
    EXPECT_TRUE(spec->always_on_top) << spec->label;
    EXPECT_FALSE(spec->closable) << spec->label << ": lives for the whole run";
  }
  EXPECT_FALSE(overlay.focused);
  EXPECT_TRUE(stop.focused);
}

TEST(CreateOverlayWindows, BuildsBothAndMakesTheOverlayClickThrough) {
  FakeApplication app;
  app.monitor = Monitor{2880, 1800, 2.0};
  ASSERT_TRUE(create_overlay_windows(app));
  EXPECT_EQ(app.created, (std::vector<std::string>{"cowork-overlay", "cowork-stop"}));
  EXPECT_EQ(app.windows.at("cowork-overlay")->calls, (std::vector<std::string>{"ignore-cursor"}));
  EXPECT_TRUE(app.windows.at("cowork-stop")->calls.empty());
}

TEST(CreateOverlayWindows, NoMainDisplayMeansNoWindowsAndSuccess) {
  FakeApplication app;
  ASSERT_TRUE(create_overlay_windows(app));
  EXPECT_TRUE(app.created.empty());
}

TEST(CreateOverlayWindows, AFailedBuildIsReturned) {
  FakeApplication overlay_fails;
  overlay_fails.monitor = Monitor{1920, 1080, 1.0};
  overlay_fails.fail_label = "cowork-overlay";
  auto r = create_overlay_windows(overlay_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot build cowork-overlay");
  EXPECT_EQ(overlay_fails.created, (std::vector<std::string>{"cowork-overlay"})) << "the stop window is not attempted";

  FakeApplication stop_fails;
  stop_fails.monitor = Monitor{1920, 1080, 1.0};
  stop_fails.fail_label = "cowork-stop";
  r = create_overlay_windows(stop_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot build cowork-stop");
  EXPECT_TRUE(stop_fails.windows.contains("cowork-overlay")) << "the overlay stays";
}

TEST(CreateOverlayWindows, AFailedClickThroughRequestIsIgnored) {
  FakeApplication app;
  app.monitor = Monitor{1920, 1080, 1.0};
  app.new_windows_fail = true;
  ASSERT_TRUE(create_overlay_windows(app));
  EXPECT_TRUE(app.windows.contains("cowork-stop"));
}

}  // namespace
}  // namespace tessary::shell
