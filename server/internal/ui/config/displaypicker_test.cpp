/*
 * Drives the display picker in a simulated 380 x 380 window and checks what it draws and reports.
 * The pickerWindow fixture owns the window and theme and borrows the picker's state; each frame
 * updates that state, records the selection and cancel results, lays the picker out and keeps the
 * paints and texts for inspection. Clicks and moves wait in the window, so a test has to call
 * frame() before it looks at their effect. Covered are immediate choice, ticks and hover, confirm
 * mode, and lists that are empty or too long.
 */
#include "server/internal/ui/config/displaypicker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using testing::labelSize;
using testing::paintsIn;
using testing::testTheme;

const std::vector<DisplayPickerOption> kDisplays{
    {"DP-1", "Dell U2720Q"}, {"HDMI-1", "LG TV"}, {"eDP-1", "Built-in Display"}};

// A 380 x 380 picker window.
struct pickerWindow {
  std::unique_ptr<Theme> th = testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  // Borrowed, not owned: the state must outlive the fixture, and it carries marks over from frame
  // to frame.
  DisplayPickerState& st;
  std::string current;
  std::vector<std::pair<std::string, bool>> results;
  std::vector<bool> cancels;
  ruvo::widget::testing::OpsView ops;
  std::vector<testing::DrawnText> texts;

  // Runs one frame at once, so ops, texts and the result lists are filled before the test's first
  // check or click.
  pickerWindow(DisplayPickerState& s, std::string cur = "") : st(s), current(std::move(cur)) {
    w.size = {380, 380};
    frame();
  }
  void frame() {
    w.frame([&](layout::Context g) {
      st.Update(g);
      // Read after Update and before layout, one entry a frame, so back() is the answer of the
      // latest frame.
      results.push_back(st.Selected());
      cancels.push_back(st.Cancelled());
      return DisplayPickerLayout(g, *th, st, "Capture Display", current);
    });
    ops = view(w.ops);
    texts = testing::drawnTexts(w.ops);
  }
  // 28 is 14 above and 14 below the label: a text height of 20 gives a row of 48.
  int rowHeight() const { return labelSize(*th, TextBody, "Dell U2720Q").Y + 28; }
  // The row's centre, rows one separator pixel apart.
  Point row(int i) const { return {150, i * (rowHeight() + 1) + rowHeight() / 2}; }
  void click(Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
  }
  // The rows that carry the tick.
  std::vector<int> ticked() const {
    std::vector<int> out;
    for (const auto& p : paintsIn(ops, th->Palette.Primary)) {
      // OK is filled in Primary too; its width of more than 100 tells it from a tick.
      if (p.stroke == 0 && p.clip.Dx() > 100) continue;  // a button
      const int y = (p.clip.Min.Y + p.clip.Max.Y) / 2;
      // The pitch is a row plus its separator: with rows of 48, a tick centred at y = 122 gives
      // 122 / 49 = 2. This holds while the list is not scrolled.
      out.push_back(y / (rowHeight() + 1));
    }
    return out;
  }
  // Cancel's and OK's centres: the footer's buttons above 20 dp.
  int footerY() const {
    // A button is its label plus 22 high; a label of 18 makes 40, so the centre is 380 - 20 - 20 =
    // 340.
    return 380 - 20 - (labelSize(*th, TextButton, "Cancel", ruvo::font::SemiBold).Y + 22) / 2;
  }
};

TEST(DisplayPicker, ImmediateChoiceLastsOneFrame) {
  DisplayPickerState st = NewDisplayPickerState(kDisplays);
  pickerWindow pw(st, "HDMI-1");
  EXPECT_EQ(testing::textsOf(pw.w.ops),
            (std::vector<std::string>{"Dell U2720Q", "LG TV", "Built-in Display", "Cancel"}));
  EXPECT_EQ(pw.ticked(), std::vector<int>{1});
  // Rows: label at 20 dp from the left, 14 dp from the top.
  EXPECT_EQ(pw.texts[0].at.X, 20);
  // Separators under every row but the last, from 20 dp to the right edge
  // (less the scroll bar's room, which is empty while all rows fit).
  auto seps = paintsIn(pw.ops, pw.th->Palette.Separator);
  ASSERT_EQ(seps.size(), 2u);
  EXPECT_EQ(seps[0].clip.Min, (Point{20, pw.rowHeight()}));
  EXPECT_EQ(seps[0].clip.Dy(), 1);

  pw.click(pw.row(2));
  pw.frame();
  EXPECT_EQ(pw.results.back(), std::make_pair(std::string("eDP-1"), true));
  pw.frame();
  EXPECT_EQ(pw.results.back(), std::make_pair(std::string(), false)) << "one frame only";

  // Cancel across the footer.
  const auto* cancel = testing::findText(pw.texts, "Cancel");
  ASSERT_NE(cancel, nullptr);
  auto bg = paintsIn(pw.ops, pw.th->Palette.BgLight);
  ASSERT_FALSE(bg.empty());
  EXPECT_EQ(bg.back().clip.Min.X, 24);
  EXPECT_EQ(bg.back().clip.Max.X, 380 - 24);
  EXPECT_EQ(bg.back().clip.Max.Y, 380 - 20);
  pw.click({190, pw.footerY()});
  pw.frame();
  EXPECT_TRUE(pw.cancels.back());
  pw.frame();
  EXPECT_FALSE(pw.cancels.back());
}

TEST(DisplayPicker, HoverAndTicks) {
  struct Case {
    const char* name;
    std::string current;
    std::vector<int> ticked;
  };
  // Two options share the value HDMI-1, so the tick has to follow the value and show on both rows.
  std::vector<DisplayPickerOption> dup = kDisplays;
  dup.push_back({"HDMI-1", "LG TV (again)"});
  const std::vector<Case> cases = {
      {"matching", "DP-1", {0}},
      {"none matching", "DP-9", {}},
      {"empty current", "", {}},
      {"duplicate values", "HDMI-1", {1, 3}},
  };
  for (const auto& c : cases) {
    DisplayPickerState st = NewDisplayPickerState(dup);
    pickerWindow pw(st, c.current);
    EXPECT_EQ(pw.ticked(), c.ticked) << c.name;
  }
  // With no displays given, the list still holds one entry whose value is empty, which is why an
  // empty current ticks a row here but not in the cases above.
  DisplayPickerState cosmic = NewCosmicDisplayPickerState({});
  ASSERT_EQ(cosmic.options().size(), 1u);
  EXPECT_EQ(cosmic.options()[0], (DisplayPickerOption{"", "Disabled"}));
  pickerWindow pw(cosmic, "");
  EXPECT_EQ(pw.ticked(), std::vector<int>{0}) << "an empty setting ticks Disabled";

  DisplayPickerState st = NewDisplayPickerState(kDisplays);
  pickerWindow hw(st);
  hw.w.move(150, hw.row(1).Y);
  hw.frame();
  hw.frame();
  auto lit = paintsIn(hw.ops, hw.th->Palette.BgLight);
  ASSERT_GE(lit.size(), 1u);
  // Row 1 starts below row 0 and its separator: rows of 48 give y from 49 to 97. The rightmost 10
  // stay unlit.
  EXPECT_EQ(lit.front().clip, (Rectangle{{0, hw.rowHeight() + 1}, {380 - 10, 2 * hw.rowHeight() + 1}}));
}

TEST(DisplayPicker, ConfirmMode) {
  // The display in use starts marked; a click only moves the mark.
  DisplayPickerState st = NewDisplayPickerConfirmState(kDisplays, "HDMI-1");
  pickerWindow pw(st, "DP-1");
  EXPECT_EQ(pw.ticked(), std::vector<int>{1}) << "Current is not consulted";
  EXPECT_EQ(testing::textsOf(pw.w.ops),
            (std::vector<std::string>{"Dell U2720Q", "LG TV", "Built-in Display", "Cancel", "OK"}));
  // Cancel and OK: (332 - 10) / 2 = 161 each.
  auto ok = paintsIn(pw.ops, pw.th->Palette.Primary);
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.back().clip.Dx(), 161);
  EXPECT_EQ(ok.back().clip.Max.X, 380 - 24);

  pw.click(pw.row(2));
  pw.frame();
  EXPECT_FALSE(pw.results.back().second);
  EXPECT_EQ(pw.ticked(), std::vector<int>{2});
  // OK spans x from 195 to 356 (356 - 161 = 195), so 300 lands inside it.
  pw.click({300, pw.footerY()});
  pw.frame();
  EXPECT_EQ(pw.results.back(), std::make_pair(std::string("eDP-1"), true));
  pw.frame();
  EXPECT_FALSE(pw.results.back().second);

  // A row and OK in the same frame: the new row.
  pw.click(pw.row(0));
  // Both clicks wait for the same frame, so the mark has to move before OK reads it.
  pw.click({300, pw.footerY()});
  pw.frame();
  EXPECT_EQ(pw.results.back(), std::make_pair(std::string("DP-1"), true));

  // Nothing marked: OK does nothing.
  DisplayPickerState none = NewDisplayPickerConfirmState(kDisplays, "DP-9");
  pickerWindow nw(none);
  EXPECT_TRUE(nw.ticked().empty());
  nw.click({300, nw.footerY()});
  nw.frame();
  EXPECT_FALSE(nw.results.back().second);
  nw.frame();
  EXPECT_FALSE(nw.results.back().second);
}

TEST(DisplayPicker, EmptyAndLongLists) {
  DisplayPickerState empty = NewDisplayPickerState({});
  pickerWindow ew(empty);
  EXPECT_EQ(testing::textsOf(ew.w.ops), std::vector<std::string>{"Cancel"});

  // More displays than fit: the list scrolls and the footer stays.
  std::vector<DisplayPickerOption> many;
  // The padding of 28 alone makes 20 rows at least 560 high, more than the window's 380.
  for (int i = 0; i < 20; i++) many.push_back({"D" + std::to_string(i), "Display " + std::to_string(i)});
  DisplayPickerState st = NewDisplayPickerState(many);
  pickerWindow pw(st);
  const auto* cancel = testing::findText(pw.texts, "Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_GT(cancel->at.Y, 300);
  // The scroll bar's indicator in the foreground at alpha 150.
  Color bar = pw.th->Palette.TextPrimary;
  bar.A = 150;
  EXPECT_FALSE(paintsIn(pw.ops, bar).empty());
}

}  // namespace
}  // namespace kavrin::ui
