// Places of widget surfaces against monitors: every place ends inside a work area, whatever was
// remembered or wherever a drag went.
#include "platform/desktop_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vondrel::platform {

void PrintTo(const SurfacePlacement& p, std::ostream* out) { *out << p.top << "/" << p.right << " on " << p.monitor; }

namespace {

// Two monitors side by side, the left one primary with a 30-point panel at its top.
const std::vector<MonitorArea> kMonitors = {
    {"left", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, true},
    {"right", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, false},
};
constexpr view::Size kSize{170, 170};

TEST(DesktopPlacement, RememberedPlacesAreClampedIntoTheirMonitorsWorkArea) {
  const double huge = 1e300, nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    SurfacePlacement wanted, clamped;
  } cases[] = {
      {{66, 56, "right"}, {66, 56, "right"}},
      {{5000, 5000, "right"}, {1080 - 170, 1920 - 170, "right"}},
      {{-5, -134, "left"}, {0, 0, "left"}},
      {{huge, -huge, "left"}, {1050 - 170, 0, "left"}},
      {{nan, nan, "left"}, {0, 0, "left"}},
      // A monitor that is gone, or none named: the primary one.
      {{100, 100, "HDMI-9"}, {100, 100, "left"}},
      {{2000, 100, ""}, {1050 - 170, 100, "left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.monitor + " " + std::to_string(c.wanted.top) + " " + std::to_string(c.wanted.right));
    EXPECT_EQ(clampPlacement(kMonitors, c.wanted, kSize), c.clamped);
  }
  // The origin is in desktop coordinates, below the panel of the primary monitor.
  EXPECT_EQ(placementOrigin(kMonitors, {0, 0, "left"}, kSize).x, 1920 - 170);
  EXPECT_EQ(placementOrigin(kMonitors, {0, 0, "left"}, kSize).y, 30);
  EXPECT_EQ(placementOrigin(kMonitors, {10, 20, "right"}, kSize).x, 3840 - 20 - 170);
  // A surface larger than the area keeps to its top-right corner; without monitors only finite.
  EXPECT_EQ(clampPlacement(kMonitors, {50, 50, "left"}, {4000, 4000}), (SurfacePlacement{0, 0, "left"}));
  const SurfacePlacement alone = clampPlacement({}, {huge, nan, "x"}, kSize);
  EXPECT_TRUE(std::isfinite(alone.top));
  EXPECT_EQ(alone.right, 0);
}

TEST(DesktopPlacement, ADraggedSurfaceLandsOnTheMonitorOfItsCentreAndStopsAtEdges) {
  const struct {
    view::Point origin;
    SurfacePlacement placement;
  } cases[] = {
      {{1000, 300}, {270, 1920 - 170 - 1000, "left"}},
      // Partly past the right edge of the right monitor, and off every monitor below it.
      {{3800, 300}, {300, 0, "right"}},
      {{2500, 5000}, {1080 - 170, 3840 - 170 - 2500, "right"}},
      // Its centre past the middle line: the right monitor, wholly on it.
      {{1900, 0}, {0, 1920 - 170, "right"}},
      {{-900, -900}, {0, 1920 - 170, "left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.origin.x) + ", " + std::to_string(c.origin.y));
    EXPECT_EQ(placementAt(kMonitors, c.origin, kSize), c.placement);
  }
}

}  // namespace
}  // namespace vondrel::platform
