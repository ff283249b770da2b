/*
 * Checks how raw monitor rectangles turn into the display list users see, and the index and bounds
 * lookups built on it. Outputs are written as a corner and a size, then go either through sorting
 * or straight into the list. Where sorting is skipped, the written order is the index order that
 * the expected results count in.
 */
#include "server/internal/screen/displays.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrin::screen {
namespace {

using ::testing::ElementsAre;

// Edges are exclusive: left -1280 with width 1280 gives right 0, so that monitor touches one
// starting at 0. Without a path the device name becomes the display's ID.
outputInfo output(std::string name, int left, int top, int w, int h, std::string path = "") {
  outputInfo o;
  o.deviceName = std::move(name);
  o.monitorPath = std::move(path);
  o.left = left;
  o.top = top;
  o.right = left + w;
  o.bottom = top + h;
  return o;
}

// Takes the outputs by value, so the case tables stay unsorted. Sorting has to come first, because
// names without a usable number are numbered by position.
std::vector<Display> listed(std::vector<outputInfo> outputs) {
  sortOutputs(outputs);
  return displaysFrom(outputs);
}

// DISPLAY2 sorts first by its left edge of -1280 but keeps the 2 from its name; the primary is the
// display at the origin, not the first listed.
TEST(DisplaysTest, RightPrimaryDisplayComesSecond) {
  const auto displays = listed({output("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "\\\\?\\DISPLAY#DEL40F3#1"),
                                output("\\\\.\\DISPLAY2", -1280, 100, 1280, 1024)});
  EXPECT_THAT(
      displays,
      ElementsAre(Display{"\\\\.\\DISPLAY2", "Display 2 (1280\u00d71024)", -1280, 100, 1280, 1024, false},
                  Display{"\\\\?\\DISPLAY#DEL40F3#1", "Display 1 (1920\u00d71080) \u2014 Primary", 0, 0, 1920,
                          1080, true}));
}

TEST(DisplaysTest, OrderAndNumbering) {
  struct {
    const char* what;
    std::vector<outputInfo> outputs;
    std::vector<std::string> names;
  } cases[] = {
      {"same left edge: the upper one first",
       {output("\\\\.\\DISPLAY1", 0, 0, 800, 600), output("\\\\.\\DISPLAY2", 0, -600, 800, 600)},
       {"Display 2 (800\u00d7600)", "Display 1 (800\u00d7600) \u2014 Primary"}},
      {"names without a number are numbered by position",
       {output("\\\\.\\DISPLAY", 0, 0, 10, 10), output("\\\\.\\DISPLAY0", 10, 0, 10, 10),
        output("\\\\.\\DISPLAYx", 20, 0, 10, 10), output("DP-1", 30, 0, 10, 10)},
       {"Display 1 (10\u00d710) \u2014 Primary", "Display 2 (10\u00d710)", "Display 3 (10\u00d710)",
        "Display 4 (10\u00d710)"}},
      {"no display at the origin: none is primary",
       {output("A", 100, 0, 10, 10), output("B", 110, 0, 10, 10)},
       {"Display 1 (10\u00d710)", "Display 2 (10\u00d710)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const Display& d : listed(c.outputs)) names.push_back(d.Name);
    EXPECT_EQ(names, c.names);
  }
}

// LEFT sits at the origin and would be primary by position; the mark on RIGHT overrides that.
TEST(DisplaysTest, PlatformMarkedPrimaryWins) {
  std::vector<outputInfo> outputs{output("LEFT", 0, 0, 10, 10), output("RIGHT", 10, 0, 10, 10)};
  outputs[1].markedPrimary = true;
  const auto displays = displaysFrom(outputs);
  EXPECT_FALSE(displays[0].Primary);
  EXPECT_TRUE(displays[1].Primary);
  EXPECT_EQ(displays[1].Name, "Display 2 (10\u00d710) \u2014 Primary");
}

// An empty ID means the primary display and counts as resolved; an unknown ID also lands on index
// 1, but unresolved, so callers can tell a choice from a fallback.
TEST(ResolveOutputIndexTest, Table) {
  std::vector<outputInfo> outputs{output("\\\\.\\DISPLAY3", -800, 0, 800, 600, "path-left"),
                                  output("\\\\.\\DISPLAY1", 0, 0, 800, 600, "path-primary"),
                                  output("\\\\.\\DISPLAY2", 800, 0, 800, 600)};
  const auto displays = displaysFrom(outputs);
  struct {
    const char* id;
    size_t index;
    bool resolved;
  } cases[] = {
      {"", 1, true},
      {"path-left", 0, true},
      {"\\\\.\\DISPLAY2", 2, true},  // its ID, as it has no path
      {"\\\\.\\DISPLAY3", 0, true},  // a GDI name behind a path
      {"path-gone", 1, false},
  };
  for (const auto& c : cases) {
    const resolvedOutput r = resolveOutputIndex(displays, outputs, c.id);
    EXPECT_EQ(r.index, c.index) << c.id;
    EXPECT_EQ(r.resolved, c.resolved) << c.id;
  }
  // With no displays there is nothing for the index to point at, so callers check for an empty
  // list themselves.
  EXPECT_EQ(resolveOutputIndex({}, {}, "x").resolved, true);

  // Without a primary display the fallback is the first.
  std::vector<outputInfo> off{output("A", 100, 0, 10, 10), output("B", 110, 0, 10, 10)};
  const resolvedOutput r = resolveOutputIndex(displaysFrom(off), off, "C");
  EXPECT_EQ(r.index, 0u);
  EXPECT_FALSE(r.resolved);
}

TEST(UnionBoundsTest, Table) {
  EXPECT_EQ(unionBounds({}), std::nullopt);
  // From -1280 to 1920 is 3200 wide; the lowest edge is 100 + 1024 = 1124, below the other
  // display's 1080.
  EXPECT_EQ(unionBounds(listed({output("A", -1280, 100, 1280, 1024), output("B", 0, 0, 1920, 1080)})),
            (Rect{-1280, 0, 3200, 1124}));
  EXPECT_EQ(unionBounds(listed({output("A", 0, 0, 0, 0)})), std::nullopt);
}

// B at the origin is primary, at index 1. C is last and wraps to 0; an unknown or empty ID steps
// on from B to 2.
TEST(NextDisplayIndexTest, Table) {
  const auto displays =
      listed({output("A", -10, 0, 10, 10), output("B", 0, 0, 10, 10), output("C", 10, 0, 10, 10)});
  EXPECT_EQ(nextDisplayIndex(displays, "A"), 1u);
  EXPECT_EQ(nextDisplayIndex(displays, "C"), 0u);
  EXPECT_EQ(nextDisplayIndex(displays, "gone"), 2u);  // after the primary one
  EXPECT_EQ(nextDisplayIndex(displays, ""), 2u);
}

}  // namespace
}  // namespace kavrin::screen
