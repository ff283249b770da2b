#include "server/internal/ui/kit/menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ruvo/op/op.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/popup_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::Paint;
using testing::centre;
using testing::fillsIn;
using testing::paintsIn;
namespace iops = ruvo::internal::ops;

constexpr Color shadow{0, 0, 0, 26};

// A menu label's size on one line at 1 px per dp.
Point menuLabelSize(const Theme& th, const std::string& label) {
  ruvo::op::Ops o;
  ruvo::layout::Context g;
  g.Constraints = {{}, {100000, 100000}};
  g.Metric = {1, 1};
  g.Ops = &o;
  return ruvo::widget::material::Label(*th.Material, ruvo::unit::Sp(MenuTextSize), label).Layout(g).Size;
}

// The height of a menu row at 1 px per dp: the taller of the icon and the
// label, which stays on one line, padded.
int rowHeight(const Theme& th, const std::string& label = "About") {
  return std::max(static_cast<int>(MenuIconSize), menuLabelSize(th, label).Y) + 2 * static_cast<int>(MenuItemPadV);
}

// The device menu is 250 wide, or wider where a label needs it to stay on
// one line beside its icon.
int deviceMenuWidth(const Theme& th) {
  int w = 250;
  for (const char* l : {"Rename", "Regenerate QR Code", "Disconnect", "Revoke device access..."})
    w = std::max(w, menuLabelSize(th, l).X + 2 * static_cast<int>(MenuItemPadH) +
                        static_cast<int>(MenuIconSize + MenuIconGap));
  return w;
}
constexpr int sepHeight = 1 + 2 * static_cast<int>(MenuSepMargin);

struct appMenuWindow : testing::popupWindow<appMenuWindow> {
  AppMenuState st = NewAppMenuState();
  std::vector<AppMenuAction> actions;

  appMenuWindow() {
    st.Anchor = {400, 40};
    frame();
  }
  void frame() {
    record(
        [&](ruvo::layout::Context g) {
          st.Update(g);
          actions.push_back(st.Action());
        },
        [&](ruvo::layout::Context g) {
          AppMenuStyle s{th.get(), &st};
          s.LayoutButton(g);
          s.LayoutOverlay(g);
        });
  }
};

TEST(AppMenu, OpensFromTheButtonAndActsOnce) {
  appMenuWindow m;
  EXPECT_FALSE(m.panel()) << "closed: no panel";
  m.click({10, 10});  // the header button
  EXPECT_TRUE(m.st.Open);
  EXPECT_EQ(m.actions.back(), AppMenuNone) << "opening reports no action";
  m.frame();
  const int rh = rowHeight(*m.th);
  const int h = 4 * rh + sepHeight;
  ASSERT_TRUE(m.panel());
  // Hangs from the anchor by its top-right corner.
  EXPECT_EQ(*m.panel(), (Rectangle{{150, 40}, {400, 40 + h}}));
  auto sh = fillsIn(m.ops, shadow);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0].clip, (Rectangle{{148, 42}, {402, 44 + h}}));
  // The border, 1 px of whole pixels just outside the panel in the separator
  // colour, and the separator, a line of whole pixels.
  auto lines = fillsIn(m.ops, m.th->Palette.SeparatorDark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].shape, iops::Path);
  EXPECT_TRUE(lines[0].snap);
  EXPECT_EQ(lines[0].clip, (Rectangle{{149, 39}, {401, 41 + h}}));
  EXPECT_EQ(lines[1].shape, iops::Rect);
  EXPECT_TRUE(lines[1].snap);
  EXPECT_EQ(lines[1].clip, (Rectangle{{150, 40 + 3 * rh + 2}, {400, 40 + 3 * rh + 3}}));

  // Rows in display order: About, Testing, Settings, separator, Quit.
  auto row = [&](int i) {
    const int y = 40 + i * rh + (i > 2 ? sepHeight - rh : 0);
    return Rectangle{{150, y}, {400, y + rh}};
  };
  m.hover(centre(row(2)));
  auto hl = fillsIn(m.ops, m.th->Palette.Primary);
  ASSERT_EQ(hl.size(), 1u);
  EXPECT_EQ(hl[0].clip, row(2)) << "the hovered row is filled";
  EXPECT_FALSE(paintsIn(m.ops, m.th->Palette.White).empty());

  m.click(centre(row(2)));
  EXPECT_EQ(m.actions.back(), AppMenuSettings);
  EXPECT_FALSE(m.st.Open);
  m.frame();
  EXPECT_EQ(m.actions.back(), AppMenuNone) << "an action lasts one frame";
  EXPECT_FALSE(m.panel());

  struct Case {
    int row;
    AppMenuAction want;
  };
  for (const Case& c : {Case{0, AppMenuAbout}, Case{1, AppMenuTesting}, Case{4, AppMenuQuit}}) {
    m.click({10, 10});
    ASSERT_TRUE(m.st.Open);
    m.frame();
    m.click(centre(row(c.row)));
    EXPECT_EQ(m.actions.back(), c.want) << c.row;
    EXPECT_FALSE(m.st.Open);
  }
}

TEST(AppMenu, ClosesOnTheDismissLayerAndTheButton) {
  appMenuWindow m;
  m.click({10, 10});
  m.frame();
  m.click({60, 250});  // outside the panel
  EXPECT_FALSE(m.st.Open);
  EXPECT_EQ(m.actions.back(), AppMenuNone);
  m.click({10, 10});
  m.frame();
  EXPECT_TRUE(m.st.Open);
  m.click({10, 10});
  EXPECT_FALSE(m.st.Open);
  EXPECT_EQ(m.actions.back(), AppMenuNone);
}

// Return on the menu's button, reached with Tab, opens the menu with the
// focus on its first row; Tab walks the rows (the dismiss layer under them
// takes no focus) and each shows the ring inside its edges; Return acts on
// the row and gives the focus back to the button.
TEST(AppMenu, TheKeyboardWalksTheOpenMenu) {
  appMenuWindow m;
  const int rh = rowHeight(*m.th);
  auto inside = [&](int i) {
    const int y = 40 + i * rh + (i > 2 ? sepHeight - rh : 0);
    return Rectangle{{151, y + 1}, {399, y + rh - 1}};
  };
  m.tab();
  const auto button = m.ring();
  ASSERT_TRUE(button) << "the button shows the ring";
  m.tap(ruvo::key::NameReturn);
  ASSERT_TRUE(m.st.Open);
  m.frame();
  EXPECT_EQ(m.ring(), inside(0));
  for (int row : {1, 2, 4}) {
    m.tab();
    EXPECT_EQ(m.ring(), inside(row));
  }
  m.tab(ruvo::key::FocusBackward);
  m.tab(ruvo::key::FocusBackward);
  EXPECT_EQ(m.ring(), inside(1));
  m.tap(ruvo::key::NameSpace);
  EXPECT_EQ(m.actions.back(), AppMenuTesting);
  EXPECT_FALSE(m.st.Open);
  m.frame();
  EXPECT_EQ(m.ring(), button) << "the focus is back on the button";
  // Opened with the pointer, the menu leaves the focus hidden: no ring.
  m.click({10, 10});
  m.frame();
  EXPECT_TRUE(m.st.Open);
  EXPECT_EQ(m.ring(), std::nullopt);
}

// Shift+Tab from the first row of a menu just opened from the keyboard, in
// the frame that opened it, goes back to the menu's button, not to the
// dismiss layer under the panel, which draws nothing: the focus would be
// unseen and then dropped.
TEST(AppMenu, ShiftTabFromTheFirstRowGoesToTheButton) {
  appMenuWindow m;
  m.tab();
  const auto button = m.ring();
  ASSERT_TRUE(button);
  m.tap(ruvo::key::NameReturn);
  ASSERT_TRUE(m.st.Open);
  m.tab(ruvo::key::FocusBackward);
  m.frame();
  EXPECT_EQ(m.ring(), button);
}

TEST(AppMenu, AnchorNearTheLeftEdge) {
  appMenuWindow m;
  m.st.Anchor = {100, 290};
  m.click({10, 10});
  m.frame();
  ASSERT_TRUE(m.panel());
  EXPECT_EQ(m.panel()->Min, (Point{0, 290})) << "x raised to 0; not moved up at the bottom";
  EXPECT_EQ(m.panel()->Dx(), 250);
}

struct deviceMenuWindow : testing::popupWindow<deviceMenuWindow> {
  DeviceMenuState st = NewDeviceMenuState();
  std::vector<DeviceMenuAction> actions;

  void frame() {
    record(
        [&](ruvo::layout::Context g) {
          st.Update(g);
          actions.push_back(st.Action());
        },
        [&](ruvo::layout::Context g) {
          DeviceMenuStyle{th.get(), &st}.Layout(g);
        });
  }
  int rowAt(int i) const {
    const int heights[] = {rowHeight(*th, "Rename"),
                           rowHeight(*th, "Regenerate QR Code"),
                           sepHeight,
                           rowHeight(*th, "Disconnect"),
                           sepHeight,
                           rowHeight(*th, "Revoke device access...")};
    return heights[i];
  }
  // Row i of the panel, counting the separators (2 and 4).
  Rectangle row(int i) const {
    const Point at = panel()->Min;
    int y = at.Y;
    for (int k = 0; k < i; k++) y += rowAt(k);
    return {{at.X, y}, {at.X + deviceMenuWidth(*th), y + rowAt(i)}};
  }
};

TEST(DeviceMenu, Placement) {
  deviceMenuWindow probe;
  int h = 0;
  for (int i = 0; i < 6; i++) h += probe.rowAt(i);
  const int w = deviceMenuWidth(*probe.th);
  struct Case {
    const char* name;
    Point anchor;
    Point at;
  };
  const std::vector<Case> cases = {
      {"down and right of the anchor", {20, 30}, {20, 30}},
      {"pushed in from the right", {300, 30}, {400 - w, 30}},
      {"pushed up from the bottom", {20, 300}, {20, 300 - h}},
      {"both", {399, 299}, {400 - w, 300 - h}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceMenuWindow m;
    m.frame();
    m.st.Show("id-1", "Pixel", true, c.anchor);
    m.frame();
    ASSERT_TRUE(m.panel());
    EXPECT_EQ(*m.panel(), (Rectangle{c.at, c.at + Point{w, h}}));
  }
  // A window smaller than the panel: pinned at the top left.
  deviceMenuWindow m;
  m.w.size = {200, 100};
  m.frame();
  m.st.Show("id-1", "Pixel", true, {50, 50});
  m.frame();
  ASSERT_TRUE(m.panel());
  EXPECT_EQ(m.panel()->Min, (Point{0, 0}));
}

TEST(DeviceMenu, DisconnectedDeviceGreysDisconnect) {
  deviceMenuWindow m;
  m.frame();
  m.st.Show("id-7", "Tablet", false, {20, 20});
  EXPECT_EQ(m.st.Action(), DeviceMenuNone);
  m.frame();
  m.frame();
  EXPECT_FALSE(paintsIn(m.ops, m.th->Palette.TextTertiary).empty()) << "Disconnect is greyed";

  m.hover(centre(m.row(3)));
  EXPECT_TRUE(fillsIn(m.ops, m.th->Palette.Primary).empty()) << "no highlight on a greyed row";
  EXPECT_FALSE(paintsIn(m.ops, m.th->Palette.TextTertiary).empty());
  m.click(centre(m.row(3)));
  EXPECT_EQ(m.actions.back(), DeviceMenuNone);
  EXPECT_TRUE(m.st.Open) << "a greyed row neither acts nor closes";

  // The danger row: filled with Danger, text and icon in white.
  m.hover(centre(m.row(5)));
  auto d = fillsIn(m.ops, m.th->Palette.Danger);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].clip, m.row(5));
  EXPECT_GE(paintsIn(m.ops, m.th->Palette.White).size(), 2u) << "icon and text";
  EXPECT_TRUE(paintsIn(m.ops, m.th->Palette.DangerText).empty());

  m.click(centre(m.row(5)));
  EXPECT_EQ(m.actions.back(), DeviceMenuDelete);
  EXPECT_FALSE(m.st.Open);
  EXPECT_EQ(m.st.DeviceID, "id-7");
  EXPECT_EQ(m.st.DeviceName, "Tablet");
}

TEST(DeviceMenu, Actions) {
  struct Case {
    int row;
    DeviceMenuAction want;
  };
  for (const Case& c : {Case{0, DeviceMenuRename}, Case{1, DeviceMenuShowQR}, Case{3, DeviceMenuDisconnect},
                        Case{5, DeviceMenuDelete}}) {
    SCOPED_TRACE(c.row);
    deviceMenuWindow m;
    m.frame();
    m.st.Show("id-2", "Phone", true, {10, 10});
    m.frame();
    m.frame();
    EXPECT_TRUE(paintsIn(m.ops, m.th->Palette.TextTertiary).empty()) << "connected: nothing greyed";
    m.click(centre(m.row(c.row)));
    EXPECT_EQ(m.actions.back(), c.want);
    EXPECT_FALSE(m.st.Open);
    m.frame();
    EXPECT_EQ(m.actions.back(), DeviceMenuNone);
    EXPECT_FALSE(m.panel());
  }
  // The dismiss layer closes without an action.
  deviceMenuWindow m;
  m.frame();
  m.st.Show("id-2", "Phone", true, {10, 10});
  m.frame();
  m.click({380, 280});
  EXPECT_FALSE(m.st.Open);
  EXPECT_EQ(m.actions.back(), DeviceMenuNone);
}

TEST(DeviceMenu, SecondClickOfTheOpeningDoubleClickActsOnNothing) {
  // The menu opens at the pointer; where it is pushed in, the pointer lies
  // on a row. The double click's second press there comes within the
  // double-click time.
  struct Case {
    const char* name;
    Point at;
    DeviceMenuAction under;
  };
  for (const Case& c : {Case{"on the first row", {300, 31}, DeviceMenuRename},
                        Case{"pushed up onto the last row", {300, 290}, DeviceMenuDelete}}) {
    SCOPED_TRACE(c.name);
    deviceMenuWindow m;
    m.frame();
    m.st.Show("id-3", "Phone", true, c.at);
    m.frame();
    ASSERT_TRUE(m.panel());
    ASSERT_TRUE(m.panel()->Contains(c.at));
    m.w.advance(std::chrono::milliseconds(120));
    m.click(c.at + Point{1, 0});
    EXPECT_EQ(m.actions.back(), DeviceMenuNone);
    EXPECT_TRUE(m.st.Open);
    // A click elsewhere on the panel within that time acts.
    deviceMenuWindow other;
    other.frame();
    other.st.Show("id-3", "Phone", true, c.at);
    other.frame();
    other.w.advance(std::chrono::milliseconds(120));
    other.click(centre(other.row(1)));
    EXPECT_EQ(other.actions.back(), DeviceMenuShowQR);
    // After the double-click time the same point acts.
    m.w.advance(std::chrono::milliseconds(100));
    m.frame();
    m.click(c.at);
    EXPECT_EQ(m.actions.back(), c.under);
    EXPECT_FALSE(m.st.Open);
  }
}

}  // namespace
}  // namespace kavrin::ui
