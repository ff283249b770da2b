/*
 * Drives the dropdown through a test window and checks what it reports and what it paints. Each
 * frame lets the state take its input, copies a reported pick into the selection as a settings
 * window would, draws the row, anchors the panel under it and draws the overlay, then keeps the
 * painted operations. The tests recognise parts by fill colour and clip rectangle, so they depend
 * on the dark theme giving those parts distinct colours.
 */
#include "server/internal/ui/dropdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/ui_testing.h"

namespace kavrin::ui {
namespace {

using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::Paint;
using testing::paintsIn;

// Strokes in the same colour are dropped, so that a background or a run of text can be counted
// without them.
std::vector<Paint> fills(const OpsView& v, Color c) {
  std::vector<Paint> out;
  for (const auto& p : paintsIn(v, c))
    if (p.stroke == 0) out.push_back(p);
  return out;
}

Point centre(const Rectangle& r) { return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2}; }

// A settings window of 400 x 300: the dropdown's row at the top, its option
// panel anchored under the row, 20 px in.
struct dropdownWindow {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  DropdownState st;
  std::vector<std::string> options{"Light", "Dark", "System Default"};
  int selected = 1;
  // One entry for each frame, the constructor's included, so back() is what the latest frame
  // reported.
  std::vector<std::pair<int, bool>> picks;
  ruvo::layout::Dimensions row;
  OpsView ops;

  // The first frame is drawn here, so the row has its click area before a test presses on it.
  // `clicks` may differ from the three options on purpose.
  explicit dropdownWindow(size_t clicks = 3) : st(NewDropdownState(clicks)) { frame(); }
  void frame() {
    w.frame([&](ruvo::layout::Context g) {
      // Update comes before the layout, so a pick already shows as the row's value in the frame
      // that reports it.
      picks.push_back(st.Update(g));
      if (picks.back().second) selected = picks.back().first;
      DropdownStyle s{th.get(), &st, "Theme", options, selected};
      ruvo::layout::Context rg = g;
      // Makes the row take the full 400 px instead of its natural width.
      rg.Constraints.Min.X = rg.Constraints.Max.X;
      row = s.LayoutRow(rg);
      // The row's height is known only after its layout, and LayoutOverlay reads the anchor, so
      // this has to stand between the two.
      st.Anchor = {20, row.Size.Y};
      s.LayoutOverlay(g);
      return ruvo::layout::Dimensions{g.Constraints.Max};
    });
    ops = ruvo::widget::testing::view(w.ops);
  }
  void click(Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
    frame();
  }
  // The second frame makes sure the kept operations show the hover even if the first one only took
  // in the move.
  void hover(Point p) {
    w.move(p.X, p.Y);
    frame();
    frame();
  }
  // Surface is painted once while the list is open. With no such fill, or more than one, there is
  // no panel to speak of.
  std::optional<Rectangle> panel() const {
    auto b = fills(ops, th->Palette.Surface);
    if (b.size() != 1) return std::nullopt;
    return b[0].clip;
  }
  // Follows the option's layout: the taller of text and tick, plus the padding above and below.
  int optionHeight() const {
    return std::max(testing::labelSize(*th, MenuTextSize, "Light").Y, static_cast<int>(TickSize)) +
           2 * static_cast<int>(MenuItemPadV);
  }
  // Needs an open panel, whose rectangle is read without a check. With the panel at x 20, option 1
  // spans x 20 to 210 and starts one option height below the panel's top.
  Rectangle option(int i) const {
    const Point at = panel()->Min;
    const int h = optionHeight();
    return {{at.X, at.Y + i * h}, {at.X + 190, at.Y + (i + 1) * h}};
  }
};

TEST(Dropdown, RowShowsTheSelectedValue) {
  dropdownWindow d;
  const int line = testing::labelSize(*d.th, TextBody, "Theme").Y;
  // 28 is the row's inset of 14 above and 14 below.
  EXPECT_EQ(d.row.Size, (Point{400, std::max(line, static_cast<int>(DropdownChevronSize)) + 28}));
  EXPECT_FALSE(d.panel()) << "closed";
  EXPECT_TRUE(fills(d.ops, d.th->Palette.BgLight).empty()) << "no background while idle";
  // The value: text in the secondary colour, ending 8 dp before the
  // 18 dp chevron at the right inset.
  auto valueText = [&] {
    std::vector<Paint> out;
    // 400 - 20 - 18 - 8 = 354: a fill ending further right belongs to the chevron's side, not to
    // the value.
    for (const auto& p : fills(d.ops, d.th->Palette.TextSecondary))
      if (p.clip.Dx() > 0 && p.clip.Max.X <= 400 - 20 - 18 - 8) out.push_back(p);
    return out;
  };
  ASSERT_FALSE(valueText().empty());
  const int darkRight = valueText().back().clip.Max.X;
  const int darkWidth = darkRight - valueText().front().clip.Min.X;
  // Painted glyphs are a little narrower than the measured label, hence a range instead of an
  // exact width.
  EXPECT_GT(darkWidth, testing::labelSize(*d.th, TextBody, "Dark").X / 2);
  EXPECT_LE(darkWidth, testing::labelSize(*d.th, TextBody, "Dark").X);

  d.selected = -1;
  d.frame();
  EXPECT_TRUE(valueText().empty()) << "no value for an index outside the options";
  d.selected = 7;
  d.frame();
  EXPECT_TRUE(valueText().empty());

  d.hover({100, 10});
  EXPECT_EQ(fills(d.ops, d.th->Palette.BgLight).size(), 1u) << "hovered";
}

TEST(Dropdown, PicksOnceAndCloses) {
  dropdownWindow d;
  d.click({100, 10});
  EXPECT_TRUE(d.st.Open);
  // The click that opens the list is not a pick.
  EXPECT_FALSE(d.picks.back().second);
  d.frame();
  ASSERT_TRUE(d.panel());
  const int h = d.optionHeight();
  EXPECT_EQ(*d.panel(), (Rectangle{{20, d.row.Size.Y}, {210, d.row.Size.Y + 3 * h}}));
  auto bg = fills(d.ops, d.th->Palette.BgLight);
  EXPECT_FALSE(bg.empty()) << "the row stays lit while the list is open";

  // The tick sits on the second option only.
  auto ticks = paintsIn(d.ops, d.th->Palette.Primary);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_TRUE(d.option(1).Intersect(ticks[0].clip) == ticks[0].clip);
  EXPECT_GT(ticks[0].clip.Min.X, 20 + 190 / 2) << "at the row's end";

  d.hover(centre(d.option(1)));
  auto hl = fills(d.ops, d.th->Palette.Primary);
  // The hovered option is also the ticked one, and its tick turns white, so the highlight is the
  // one fill left in Primary.
  ASSERT_EQ(hl.size(), 1u);
  EXPECT_EQ(hl[0].clip, d.option(1));

  d.click(centre(d.option(2)));
  EXPECT_EQ(d.picks.back(), std::make_pair(2, true));
  EXPECT_FALSE(d.st.Open);
  EXPECT_EQ(d.st.selected(), 2);
  d.frame();
  // Update returns index 0 when nothing was picked; the flag tells this from a pick of the first
  // option.
  EXPECT_EQ(d.picks.back(), std::make_pair(0, false)) << "reported once";
  EXPECT_FALSE(d.st.picked());
  EXPECT_FALSE(d.panel());

  // The dismiss layer and the row close it without a pick.
  d.click({100, 10});
  d.frame();
  // This point lies outside both the row and the panel, which ends at x 210.
  d.click({380, 280});
  EXPECT_FALSE(d.st.Open);
  EXPECT_FALSE(d.picks.back().second);
  d.click({100, 10});
  d.frame();
  d.click({100, 10});
  EXPECT_FALSE(d.st.Open);
  EXPECT_FALSE(d.picks.back().second);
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
  // Two clicks for three options: min(3, 2) = 2 options are shown, and the selected index 2 is the
  // one left out.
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
  // With no clicks, opening must not touch the first option's click, and the panel is still
  // painted with zero options.
  none.click({100, 10});
  none.frame();
  EXPECT_TRUE(none.st.Open);
  EXPECT_TRUE(none.panel());
}

}  // namespace
}  // namespace kavrin::ui
