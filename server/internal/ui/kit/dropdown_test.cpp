#include "server/internal/ui/kit/dropdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

// A settings window of 400 x 300: the dropdown's row at the top, its option
// panel anchored under the row, 20 px in.
struct dropdownWindow : testing::popupWindow<dropdownWindow> {
  DropdownState st;
  std::vector<std::string> options{"Light", "Dark", "System Default"};
  int selected = 1;
  std::vector<std::pair<int, bool>> picks;
  ruvo::layout::Dimensions row;

  explicit dropdownWindow(size_t clicks = 3) : st(NewDropdownState(clicks)) { frame(); }
  void frame() {
    record(
        [&](ruvo::layout::Context g) {
          picks.push_back(st.Update(g));
          if (picks.back().second) selected = picks.back().first;
        },
        [&](ruvo::layout::Context g) {
          DropdownStyle s{th.get(), &st, "Theme", options, selected};
          ruvo::layout::Context rg = g;
          rg.Constraints.Min.X = rg.Constraints.Max.X;
          row = s.LayoutRow(rg);
          st.Anchor = {20, row.Size.Y};
          s.LayoutOverlay(g);
        });
  }
  int optionHeight() const {
    return std::max(testing::labelSize(*th, MenuTextSize, "Light").Y, static_cast<int>(TickSize)) +
           2 * static_cast<int>(MenuItemPadV);
  }
  Rectangle option(int i) const {
    const Point at = panel()->Min;
    const int h = optionHeight();
    return {{at.X, at.Y + i * h}, {at.X + 190, at.Y + (i + 1) * h}};
  }
};

TEST(Dropdown, RowShowsTheSelectedValue) {
  dropdownWindow d;
  const int line = testing::labelSize(*d.th, TextBody, "Theme").Y;
  EXPECT_EQ(d.row.Size, (Point{400, std::max(line, static_cast<int>(DropdownChevronSize)) + 28}));
  EXPECT_FALSE(d.panel()) << "closed";
  EXPECT_TRUE(fillsIn(d.ops, d.th->Palette.BgLight).empty()) << "no background while idle";
  // The value: text in the secondary colour, ending 8 dp before the
  // 18 dp chevron at the right inset.
  auto valueText = [&] {
    std::vector<Paint> out;
    for (const auto& p : fillsIn(d.ops, d.th->Palette.TextSecondary))
      if (p.clip.Dx() > 0 && p.clip.Max.X <= 400 - 20 - 18 - 8) out.push_back(p);
    return out;
  };
  ASSERT_FALSE(valueText().empty());
  const int darkRight = valueText().back().clip.Max.X;
  const int darkWidth = darkRight - valueText().front().clip.Min.X;
  EXPECT_GT(darkWidth, testing::labelSize(*d.th, TextBody, "Dark").X / 2);
  EXPECT_LE(darkWidth, testing::labelSize(*d.th, TextBody, "Dark").X);

  d.selected = -1;
  d.frame();
  EXPECT_TRUE(valueText().empty()) << "no value for an index outside the options";
  d.selected = 7;
  d.frame();
  EXPECT_TRUE(valueText().empty());

  d.hover({100, 10});
  EXPECT_EQ(fillsIn(d.ops, d.th->Palette.BgLight).size(), 1u) << "hovered";
}

TEST(Dropdown, PicksOnceAndCloses) {
  dropdownWindow d;
  d.click({100, 10});
  EXPECT_TRUE(d.st.Open);
  EXPECT_FALSE(d.picks.back().second);
  d.frame();
  ASSERT_TRUE(d.panel());
  const int h = d.optionHeight();
  EXPECT_EQ(*d.panel(), (Rectangle{{20, d.row.Size.Y}, {210, d.row.Size.Y + 3 * h}}));
  auto bg = fillsIn(d.ops, d.th->Palette.BgLight);
  EXPECT_FALSE(bg.empty()) << "the row stays lit while the list is open";

  // The tick sits on the second option only.
  auto ticks = paintsIn(d.ops, d.th->Palette.Primary);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_TRUE(d.option(1).Intersect(ticks[0].clip) == ticks[0].clip);
  EXPECT_GT(ticks[0].clip.Min.X, 20 + 190 / 2) << "at the row's end";

  d.hover(centre(d.option(1)));
  auto hl = fillsIn(d.ops, d.th->Palette.Primary);
  ASSERT_EQ(hl.size(), 1u);
  EXPECT_EQ(hl[0].clip, d.option(1));

  d.click(centre(d.option(2)));
  EXPECT_EQ(d.picks.back(), std::make_pair(2, true));
  EXPECT_FALSE(d.st.Open);
  EXPECT_EQ(d.st.selected(), 2);
  d.frame();
  EXPECT_EQ(d.picks.back(), std::make_pair(0, false)) << "reported once";
  EXPECT_FALSE(d.st.picked());
  EXPECT_FALSE(d.panel());

  // The dismiss layer and the row close it without a pick.
  d.click({100, 10});
  d.frame();
  d.click({380, 280});
  EXPECT_FALSE(d.st.Open);
  EXPECT_FALSE(d.picks.back().second);
  d.click({100, 10});
  d.frame();
  d.click({100, 10});
  EXPECT_FALSE(d.st.Open);
  EXPECT_FALSE(d.picks.back().second);
}

// The row reached with Tab shows the ring inside its edges; Return opens
// the list with the focus on its first option, Tab moves on to the next, and
// Return picks it and gives the focus back to the row.
TEST(Dropdown, TheKeyboardPicksAnOption) {
  dropdownWindow d;
  auto inside = [](const Rectangle& r) { return Rectangle{r.Min + Point{1, 1}, r.Max - Point{1, 1}}; };
  d.tab();
  EXPECT_EQ(d.ring(), inside({{}, d.row.Size}));
  d.tap(ruvo::key::NameReturn);
  ASSERT_TRUE(d.st.Open);
  d.frame();
  ASSERT_TRUE(d.panel());
  EXPECT_EQ(d.ring(), inside(d.option(0)));
  d.tab();
  EXPECT_EQ(d.ring(), inside(d.option(1)));
  d.tab();
  EXPECT_EQ(d.ring(), inside(d.option(2)));
  d.tap(ruvo::key::NameReturn);
  EXPECT_EQ(d.picks.back(), (std::pair{2, true}));
  EXPECT_FALSE(d.st.Open);
  d.frame();
  EXPECT_EQ(d.ring(), inside({{}, d.row.Size})) << "the focus is back on the row";
}

// Shift+Tab from the first option of a list just opened from the keyboard,
// in the frame that opened it, goes back to the row, not to the dismiss
// layer under the panel.
TEST(Dropdown, ShiftTabFromTheFirstOptionGoesToTheRow) {
  dropdownWindow d;
  auto inside = [](const Rectangle& r) { return Rectangle{r.Min + Point{1, 1}, r.Max - Point{1, 1}}; };
  d.tab();
  d.tap(ruvo::key::NameReturn);
  ASSERT_TRUE(d.st.Open);
  d.tab(ruvo::key::FocusBackward);
  d.frame();
  EXPECT_EQ(d.ring(), inside({{}, d.row.Size}));
}

TEST(Dropdown, SecondClickOfTheOpeningDoubleClickPicksNothing) {
  // A window too short for the panel below the row: it is pushed up over
  // the row, under the pointer that opened it.
  dropdownWindow d;
  d.w.size = {400, d.row.Size.Y + d.optionHeight()};
  d.frame();
  d.click({100, 10});
  ASSERT_TRUE(d.st.Open);
  d.frame();
  ASSERT_TRUE(d.panel());
  ASSERT_TRUE(d.panel()->Contains({100, 10}));
  d.w.advance(std::chrono::milliseconds(150));
  d.click({101, 10});
  EXPECT_FALSE(d.picks.back().second);
  EXPECT_TRUE(d.st.Open);
  EXPECT_EQ(d.selected, 1);
  // Once the double-click time is over, the same point picks its option.
  d.w.advance(std::chrono::milliseconds(60));
  d.frame();
  d.click({100, 10});
  EXPECT_EQ(d.picks.back(), std::make_pair(0, true));
}

TEST(Dropdown, NoTickWithoutAValidSelection) {
  dropdownWindow d;
  d.selected = -1;
  d.click({100, 10});
  d.frame();
  ASSERT_TRUE(d.panel());
  EXPECT_TRUE(paintsIn(d.ops, d.th->Palette.Primary).empty());
}

TEST(Dropdown, OptionsBeyondTheClicksAreLeftOut) {
  dropdownWindow d(2);
  d.selected = 2;
  d.click({100, 10});
  d.frame();
  ASSERT_TRUE(d.panel());
  EXPECT_EQ(d.panel()->Dy(), 2 * d.optionHeight()) << "only the options with a click";
  EXPECT_TRUE(paintsIn(d.ops, d.th->Palette.Primary).empty()) << "the ticked option is not shown";
  d.click(centre(d.option(1)));
  EXPECT_EQ(d.picks.back(), std::make_pair(1, true));

  // And no options at all: an empty panel, no crash.
  dropdownWindow none(0);
  none.click({100, 10});
  none.frame();
  EXPECT_TRUE(none.st.Open);
  EXPECT_TRUE(none.panel());
}

}  // namespace
}  // namespace kavrin::ui
