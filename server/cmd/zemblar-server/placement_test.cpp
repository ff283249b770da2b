// The placement's geometry: fits into work areas and the nearest monitor.
#include "server/cmd/zemblar-server/placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrin {
namespace {

TEST(FitInWorkArea, MovesOnlyAsFarAsNeeded) {
  const screenRect work{0, 0, 1920, 1040};  // a 40 px panel at the bottom
  struct Case {
    const char* name;
    screenRect window;
    screenPoint want;
  } cases[] = {
      {"inside stays", {100, 100, 620, 700}, {100, 100}},
      {"touching the edges stays", {1400, 440, 1920, 1040}, {1400, 440}},
      {"50 px past the right edge", {1450, 100, 1970, 700}, {1400, 100}},
      {"under the panel", {100, 600, 620, 1200}, {100, 440}},
      {"past the bottom-right corner", {1800, 1000, 2320, 1600}, {1400, 440}},
      {"off the left edge", {-300, 100, 220, 700}, {0, 100}},
      {"above the top", {100, -50, 620, 550}, {100, 0}},
      {"wider than the work area", {300, 100, 2300, 400}, {0, 100}},
      {"taller than the work area", {300, 200, 500, 1300}, {300, 0}},
      {"larger both ways", {-20, -20, 2500, 2000}, {0, 0}},
      {"corners given the wrong way round", {1970, 700, 1450, 100}, {1400, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInWorkArea(c.window, work), c.want) << c.name;
  }
}

TEST(FitInWorkArea, SecondMonitorWorkArea) {
  // A monitor to the right of the first, its panel at the top.
  const screenRect work{1920, 32, 3840, 1080};
  EXPECT_EQ(fitInWorkArea({3600, 500, 4000, 800}, work), (screenPoint{3440, 500}));
  EXPECT_EQ(fitInWorkArea({2000, 0, 2400, 300}, work), (screenPoint{2000, 32}));
  EXPECT_EQ(fitInWorkArea({2000, 100, 2400, 300}, work), (screenPoint{2000, 100}));
}

TEST(FitInWorkArea, ExtremeCoordinatesDoNotWrap) {
  const screenRect work{0, 0, 1920, 1080};
  EXPECT_EQ(fitInWorkArea({INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, work), (screenPoint{0, 0}));
  EXPECT_EQ(fitInWorkArea({INT32_MAX - 10, 0, INT32_MAX, 10}, work), (screenPoint{1910, 0}));
}

TEST(NearestMonitor, PicksTheMonitorTheWindowIsOn) {
  // Left 1920x1080, right 2560x1440 beside it, a third one below the first.
  const std::vector<screenRect> mons{{0, 0, 1920, 1080}, {1920, 0, 4480, 1440}, {0, 1080, 1920, 2160}};
  struct Case {
    const char* name;
    screenRect window;
    size_t want;
  } cases[] = {
      {"inside the first", {100, 100, 500, 500}, 0},
      {"inside the second", {2500, 100, 3000, 500}, 1},
      {"mostly on the second", {1800, 100, 2400, 500}, 1},
      {"mostly on the first", {1500, 100, 2000, 500}, 0},
      {"mostly on the third, partly off screen", {-200, 1900, 400, 2500}, 2},
      {"off every monitor, right of the second", {5000, 100, 5400, 500}, 1},
      {"off every monitor, left of the first", {-900, 200, -500, 600}, 0},
      {"below the third", {100, 2300, 500, 2700}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearestMonitor(c.window, mons), c.want) << c.name;
  }
  EXPECT_EQ(nearestMonitor({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(MonitorWorkArea, IsTheMonitorsShareOfTheDesktopWorkArea) {
  const screenRect left{0, 0, 1920, 1080}, right{1920, 0, 3840, 1080};
  // A panel along the top of the whole desktop.
  const screenRect desk{0, 27, 3840, 1080};
  EXPECT_EQ(monitorWorkArea(left, desk), (screenRect{0, 27, 1920, 1080}));
  EXPECT_EQ(monitorWorkArea(right, desk), (screenRect{1920, 27, 3840, 1080}));
  EXPECT_EQ(monitorWorkArea(right, std::nullopt), right);
  // A work area that misses the monitor (a stale value) leaves the monitor.
  EXPECT_EQ(monitorWorkArea(right, screenRect{0, 0, 1920, 1080}), right);
}

}  // namespace
}  // namespace kavrin
