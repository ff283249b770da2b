/*
 * Drives a HoverArea with simulated pointer input in a test window and checks the flag and
 * position it ends up with. Each test lays the area out once before sending input, since only a
 * layout makes it a pointer target; the input then shows in its state after the next frame.
 */
#include "server/internal/ui/kit/hover.h"

#include <gtest/gtest.h>

#include "ruvo/op/op.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"

namespace kavrin::ui {
namespace {

using ruvo::image::Point;

// A 100x50 area placed at (40, 30) in the window.
struct hoverWindow {
  ruvo::widget::testing::Window w;
  HoverArea area;
  ruvo::layout::Dimensions dims;

  void frame() {
    w.frame([&](ruvo::layout::Context g) {
      auto off = ruvo::op::Offset({40, 30}).Push(*g.Ops);
      dims = area.Layout(g, [](ruvo::layout::Context) { return ruvo::layout::Dimensions{{100, 50}}; });
      off.Pop();
      return dims;
    });
  }
};

TEST(HoverArea, FollowsThePointerInItsOwnCoordinates) {
  hoverWindow hw;
  hw.frame();
  EXPECT_FALSE(hw.area.Hovered());
  EXPECT_EQ(hw.area.Pos(), (Point{}));
  EXPECT_EQ(hw.dims.Size, (Point{100, 50}));

  struct Step {
    const char* name;
    std::function<void(ruvo::widget::testing::Window&)> input;
    bool hovered;
    Point pos;
  };
  // Window points lose the (40, 30) offset: (50.5, 33.4) is (10.5, 3.4) in the area and rounds to
  // (11, 3), while (139, 79) becomes (99, 49), the last pixel inside 100 x 50. The steps share one
  // area, so their order matters: the (20, 6) kept through the press, drag and leave comes from
  // the second step.
  const std::vector<Step> steps = {
      {"enter rounds half away from zero", [](auto& w) { w.move(50.5f, 33.4f); }, true, {11, 3}},
      {"a move updates the position", [](auto& w) { w.move(60.4f, 35.6f); }, true, {20, 6}},
      {"a press is not asked for", [](auto& w) { w.press(61, 36); }, true, {20, 6}},
      {"nor a drag", [](auto& w) { w.drag(90, 40); }, true, {20, 6}},
      {"the release", [](auto& w) { w.release(90, 40); }, true, {20, 6}},
      {"leaving keeps the position", [](auto& w) { w.move(300, 250); }, false, {20, 6}},
      {"back in", [](auto& w) { w.move(139, 79); }, true, {99, 49}},
      {"a cancel", [](auto& w) { w.cancel(); }, false, {99, 49}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.input(hw.w);
    hw.frame();
    EXPECT_EQ(hw.area.Hovered(), s.hovered);
    EXPECT_EQ(hw.area.Pos(), s.pos);
  }
}

TEST(HoverArea, TheWidgetsOwnTargetsStayInside) {
  // A clickable row inside the area: the area still sees the pointer.
  hoverWindow hw;
  ruvo::widget::Clickable inner;
  // No offset is pushed here, so window and area coordinates are the same and (70, 20) is expected
  // back unchanged.
  auto frame = [&] {
    hw.w.frame([&](ruvo::layout::Context g) {
      return hw.area.Layout(g, [&](ruvo::layout::Context cg) {
        return inner.Layout(cg, [](ruvo::layout::Context) { return ruvo::layout::Dimensions{{100, 50}}; });
      });
    });
  };
  frame();
  hw.w.move(10, 10);
  frame();
  EXPECT_TRUE(hw.area.Hovered());
  EXPECT_TRUE(inner.Hovered());
  hw.w.move(70, 20);
  frame();
  EXPECT_EQ(hw.area.Pos(), (Point{70, 20}));
  auto v = ruvo::widget::testing::view(hw.w.ops);
  EXPECT_TRUE(v.paints.empty()) << "the area draws nothing";
}

}  // namespace
}  // namespace kavrin::ui
