#include "server/internal/ui/config/updatebar.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using testing::findText;
using testing::labelSize;
using testing::paintsIn;
using testing::testTheme;
using testing::textsOf;

const std::string kHowTo = "Update Now closes kavrin, installs the new version and opens it again.";

// The main window's bottom: the bar laid out in the lowest 200 px of a
// 520 x 600 window, as the last slot of its column.
struct barWindow {
  std::unique_ptr<Theme> th = testTheme(ThemeLight);
  ruvo::widget::testing::Window w;
  UpdateBarState st;
  UpdateBar model;
  bool busy = false;
  int busyAsked = 0;
  std::vector<bool> requests;
  layout::Dimensions dims;
  std::vector<testing::DrawnText> texts;
  ruvo::widget::testing::OpsView ops;
  static constexpr int top = 400;

  explicit barWindow(UpdateBar m) : model(std::move(m)) {
    w.size = {520, 600};
    frame();
  }
  void frame() {
    w.frame([&](layout::Context g) {
      requests.push_back(st.Requested(g, [&] {
        busyAsked++;
        return busy;
      }));
      auto t = ruvo::op::Offset({0, top}).Push(*g.Ops);
      layout::Context c = g;
      c.Constraints = {{0, 0}, {520, 600 - top}};
      dims = UpdateBarStyle{th.get(), &st, model}.Layout(c);
      t.Pop();
      return layout::Dimensions{{520, 600}};
    });
    texts = testing::drawnTexts(w.ops);
    ops = view(w.ops);
  }
  void clickText(const std::string& s) {
    const auto* t = findText(texts, s);
    ASSERT_NE(t, nullptr) << s;
    w.press(t->at.X + 4, t->at.Y + 4);
    w.release(t->at.X + 4, t->at.Y + 4);
    frame();
  }
  Rectangle buttonFill() const {
    for (const auto& p : ops.paints)
      if (p.img == nullptr && p.stroke == 0 && p.color != th->Palette.BgLight &&
          p.color != th->Palette.Separator && p.clip.Dy() > 30 && p.clip.Dx() > 60 && p.clip.Dx() < 300)
        return p.clip;
    return {};
  }
};

UpdateBar installable() { return {kHowTo, true, false}; }

TEST(UpdateBar, NoHowToNoBar) {
  barWindow b({"", true, true});
  EXPECT_EQ(b.dims.Size, (Point{}));
  EXPECT_TRUE(b.ops.paints.empty()) << "no separator, no background";
  EXPECT_TRUE(b.texts.empty());
}

TEST(UpdateBar, TextOnlyWithoutInstall) {
  barWindow b({"The update did not install. To update, download the setup.", false, false});
  // (The second line is selectable text, which draws no label.)
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading}));
  EXPECT_EQ(b.st.HowTo.Text(), "The update did not install. To update, download the setup.");
  // Line, then 14 dp, heading, 4 dp, line, 14 dp.
  const Theme& th = *b.th;
  const int want = 1 + 14 + labelSize(th, TextSmall, UpdateBarHeading, ruvo::font::SemiBold).Y + 4 +
                   labelSize(th, TextSmall, "The update did not install.").Y + 14;
  EXPECT_EQ(b.dims.Size, (Point{520, want}));
  auto line = paintsIn(b.ops, th.Palette.Separator);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].clip, (Rectangle{{0, 400}, {520, 401}}));
  // The background reaches the window's bottom.
  auto bg = paintsIn(b.ops, th.Palette.BgLight);
  ASSERT_FALSE(bg.empty());
  EXPECT_EQ(bg[0].clip, (Rectangle{{0, 401}, {520, 600}}));
  EXPECT_EQ(b.texts[0].at.X, 20);
}

TEST(UpdateBar, UpdateNowWithoutDevices) {
  barWindow b(installable());
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading, "Update Now"}));
  EXPECT_EQ(b.st.HowTo.Text(), kHowTo);
  EXPECT_EQ(b.busyAsked, 0) << "busy is asked only on a click";
  b.clickText("Update Now");
  EXPECT_TRUE(b.requests.back());
  EXPECT_EQ(b.busyAsked, 1);
  EXPECT_FALSE(b.st.Confirming());
  b.frame();
  EXPECT_FALSE(b.requests.back());
}

TEST(UpdateBar, ConfirmsWithDevices) {
  barWindow b(installable());
  b.busy = true;
  b.clickText("Update Now");
  EXPECT_FALSE(b.requests.back());
  EXPECT_TRUE(b.st.Confirming());
  // The same frame already asks.
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading, "Cancel", "Update Anyway"}));
  EXPECT_EQ(b.st.HowTo.Text(), UpdateBarConfirmText);

  b.clickText("Cancel");
  EXPECT_FALSE(b.requests.back());
  EXPECT_FALSE(b.st.Confirming());
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading, "Update Now"}));
  EXPECT_EQ(b.st.HowTo.Text(), kHowTo);

  b.clickText("Update Now");
  b.clickText("Update Anyway");
  EXPECT_TRUE(b.requests.back());
  EXPECT_FALSE(b.st.Confirming());
  b.frame();
  EXPECT_FALSE(b.requests.back()) << "once";

  // The confirmation shows only while the bar can install and is idle.
  b.clickText("Update Now");
  ASSERT_TRUE(b.st.Confirming());
  b.model.Installing = true;
  b.frame();
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading, "Updating\u2026"}));
  EXPECT_TRUE(b.st.Confirming()) << "the flag itself is left alone";
}

TEST(UpdateBar, InstallingKeepsWidthAndTakesNoClicks) {
  barWindow b(installable());
  const Rectangle idle = b.buttonFill();
  ASSERT_GT(idle.Dx(), 0);
  b.model.Installing = true;
  b.frame();
  EXPECT_EQ(textsOf(b.w.ops), (std::vector<std::string>{UpdateBarHeading, "Updating\u2026"}));
  const Rectangle busy = b.buttonFill();
  EXPECT_EQ(busy, idle) << "same place and width";
  EXPECT_TRUE(paintsIn(b.ops, b.th->Palette.Primary).empty()) << "drawn in the disabled look";
  b.clickText("Updating\u2026");
  b.frame();
  EXPECT_FALSE(b.requests.back());
  EXPECT_EQ(b.busyAsked, 0);
  // Both labels fit the wider of the two.
  const int text = std::max(labelSize(*b.th, TextButton, "Update Now", ruvo::font::SemiBold).X,
                            labelSize(*b.th, TextButton, "Updating\u2026", ruvo::font::SemiBold).X);
  EXPECT_EQ(idle.Dx(), text + 16);
  EXPECT_EQ(idle.Max.X, 520 - 20);
}

// The confirmation's two buttons leave the heading too little room beside
// them: they go under the text, at the bar's end, and the heading keeps its
// one line and the line its two. "Update Now" alone stays beside the text.
TEST(UpdateBar, TheConfirmationKeepsItsHeadingOnOneLine) {
  barWindow b(installable());
  const Theme& th = *b.th;
  const int line = labelSize(th, TextSmall, UpdateBarHeading, ruvo::font::SemiBold).Y;
  // The heights of the heading's and the line's glyphs in the bar.
  auto span = [&](Color c) {
    int y0 = 1 << 20, y1 = -1;
    for (const auto& p : paintsIn(b.ops, c)) {
      if (p.clip.Min.Y < barWindow::top || p.clip.Dy() > line) continue;
      y0 = std::min(y0, p.clip.Min.Y), y1 = std::max(y1, p.clip.Max.Y);
    }
    return std::pair{y0, y1};
  };
  const auto beside = b.buttonFill();
  EXPECT_LT(beside.Min.Y, span(th.Palette.TextPrimary).second) << "Update Now beside the text";
  b.busy = true;
  b.clickText("Update Now");
  ASSERT_TRUE(b.st.Confirming());
  const auto [h0, h1] = span(th.Palette.TextPrimary);
  EXPECT_LE(h1 - h0, line) << "the heading on one line";
  const auto [t0, t1] = span(th.Palette.TextSecondary);
  EXPECT_LE(t1 - t0, 2 * line) << "the line on at most two";
  const auto* anyway = findText(b.texts, "Update Anyway");
  const auto* cancel = findText(b.texts, "Cancel");
  ASSERT_NE(anyway, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_GT(anyway->at.Y, t1) << "the buttons under the text";
  EXPECT_EQ(anyway->at.Y, cancel->at.Y);
  EXPECT_GT(anyway->at.X, 520 / 2) << "at the bar's end";
}

// Tab reaches the selectable line, then the button; each shows the ring
// round itself, the line's hugging its text.
TEST(UpdateBar, TabShowsTheRingOnTheLineAndTheButton) {
  barWindow b(installable());
  // The accent's paths that were not there before a Tab (the button's own
  // rounded fill is one of them).
  auto paths = [&] {
    std::vector<Rectangle> out;
    for (const auto& p : paintsIn(b.ops, b.th->Palette.Primary))
      if (p.shape == ruvo::internal::ops::Path && p.stroke == 0) out.push_back(p.clip);
    return out;
  };
  const std::vector<Rectangle> idle = paths();
  auto rings = [&] {
    std::vector<Rectangle> out;
    for (const Rectangle& r : paths())
      if (std::find(idle.begin(), idle.end(), r) == idle.end()) out.push_back(r);
    return out;
  };
  b.w.r.MoveFocus(ruvo::key::FocusForward);
  b.frame();
  const auto line = rings();
  ASSERT_EQ(line.size(), 1u);
  const auto* heading = findText(b.texts, UpdateBarHeading);
  ASSERT_NE(heading, nullptr);
  EXPECT_GT(line[0].Min.Y, heading->at.Y) << "round the line under the heading";
  EXPECT_LT(line[0].Max.X, b.buttonFill().Min.X);
  b.w.r.MoveFocus(ruvo::key::FocusForward);
  b.frame();
  const auto button = rings();
  ASSERT_EQ(button.size(), 1u);
  EXPECT_LT(button[0].Min.X, b.buttonFill().Min.X) << "round the button";
}

}  // namespace
}  // namespace kavrin::ui
