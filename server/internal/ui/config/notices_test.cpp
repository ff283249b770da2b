/*
 * Checks the three notices' texts, layout, measured heights and answers by drawing them in a test
 * window, without a real one. Most tests make a state, hand it to noticeWindow, which updates and
 * lays it out once, and then read the drawn texts, the painted rectangles or the size returned.
 * Input goes in as presses and releases that the next frame's Update turns into answers. Expected
 * heights are added up from label sizes and fixed gaps and compared with both the window's layout
 * and the off-screen measure, so the two cannot drift apart unnoticed.
 */
#include "server/internal/ui/config/notices.h"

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
using ruvo::image::Pt;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using testing::drawnTexts;
using testing::labelSize;
using testing::paintsIn;
using testing::testTheme;
using testing::textsOf;

TEST(NoticeTexts, NamesAndVariants) {
  EXPECT_EQ(AppNoticeHeading("Krita"), "Krita cannot see your pen");
  EXPECT_EQ(AppNoticeSuppressLabel("Krita"), "Don't tell me about Krita again");
  // An empty name leaves the words around it as they are.
  EXPECT_EQ(AppNoticeHeading(""), " cannot see your pen");
  EXPECT_EQ(AppNoticeSuppressLabel(""), "Don't tell me about  again");

  // The needs 4 and -1 lie just outside the range on either side and must fall back to
  // FirewallNeedNothing instead of being cast to a value the enum does not have.
  struct Case {
    int need;
    FirewallNeed ui;
    const char* heading;
  };
  const std::vector<Case> cases = {
      {0, FirewallNeedNothing, "Let your tablet reach this computer?"},
      {1, FirewallNeedCreate, "Let your tablet reach this computer?"},
      {2, FirewallNeedReplace, "kavrin has moved"},
      {3, FirewallNeedUnknown, "Can your tablet reach this computer?"},
      {4, FirewallNeedNothing, "Let your tablet reach this computer?"},
      {-1, FirewallNeedNothing, "Let your tablet reach this computer?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewallNeedUI(c.need), c.ui) << c.need;
    EXPECT_EQ(FirewallHeading(firewallNeedUI(c.need)), c.heading) << c.need;
  }
  // Both needs share the missing-rules text, so a check that found nothing to do still shows a
  // full explanation.
  EXPECT_EQ(FirewallExplanation(FirewallNeedNothing), FirewallExplanation(FirewallNeedCreate));
  // A backward search that starts at position 0 can match only there, so a result of 0 means the
  // text begins with these words.
  EXPECT_EQ(FirewallExplanation(FirewallNeedUnknown, "ufw").rfind("kavrin cannot tell whether ufw lets", 0),
            0u);
#ifdef _WIN32
  EXPECT_EQ(FirewallExplanation(FirewallNeedCreate).rfind("Windows Firewall has not been told", 0), 0u);
  EXPECT_NE(FirewallExplanation(FirewallNeedCreate).find(" \u2014 one for the port it listens on"),
            std::string::npos);
#else
  // Linux words: the firewall in use by name, no Windows.
  EXPECT_EQ(FirewallExplanation(FirewallNeedCreate, "ufw").rfind("ufw has not been told", 0), 0u);
  // With no name given, the default "Firewall" becomes "The firewall" at the start of the
  // sentence; a real name such as "ufw" is used as it stands.
  EXPECT_EQ(FirewallExplanation(FirewallNeedCreate).rfind("The firewall has not been told", 0), 0u);
  // The note is a plain character pointer, so it is turned into a string here: the elements of a
  // braced list must share one type for the loop to accept it.
  for (const std::string& text :
       {FirewallExplanation(FirewallNeedCreate, "firewalld"), FirewallExplanation(FirewallNeedReplace),
        std::string(FirewallApprovalNote)})
    EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
#endif
  EXPECT_EQ(FirewallExplanation(FirewallNeedReplace).rfind("The firewall rules kavrin added", 0), 0u);
}

// A notice window 440 px wide and tall enough for its content.
template <typename State, typename Style>
struct noticeWindow {
  std::unique_ptr<Theme> th;
  ruvo::widget::testing::Window w;
  // Held by reference, so the state must outlive this window; a test reads its answers from the
  // same object after a click.
  State& st;
  layout::Dimensions dims;
  std::vector<testing::DrawnText> texts;
  ruvo::widget::testing::OpsView ops;

  // The width is the caller's, 440 or 460 px here, and the height is a fixed 900 px. Drawing once
  // in the constructor fills dims, texts and ops before the test's first check and puts the
  // buttons in place before its first click.
  noticeWindow(State& s, int width, ThemeMode m = ThemeDark) : th(testTheme(m)), st(s) {
    w.size = {width, 900};
    frame();
  }
  void frame() {
    dims = w.frame([&](layout::Context g) {
      // Update runs before Layout, so a click made since the last frame is already in the state
      // when the notice is drawn.
      st.Update(g);
      return Style{th.get(), &st}.Layout(g);
    });
    // Both lists are replaced on each frame, so anything a test found in them must be used or
    // copied before the next one.
    texts = drawnTexts(w.ops);
    ops = view(w.ops);
  }
  // The answer shows only after a frame, so one is drawn here; a test that needs two clicks in one
  // frame presses and releases on w itself.
  void click(Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
    frame();
  }
  // The rectangle of the button drawn in `fill`.
  Rectangle button(Color fill) const {
    auto ps = paintsIn(ops, fill);
    // This expectation records a failure but does not stop the test, so the return below must
    // handle an empty list too.
    EXPECT_FALSE(ps.empty());
    return ps.empty() ? Rectangle{} : ps.front().clip;
  }
};

int buttonHeight(const Theme& th, const std::string& label) {
  // The inset counts once above and once below the label. It is a dp value added to pixels, which
  // fits because these windows draw one pixel per dp.
  return labelSize(th, TextButton, label, ruvo::font::SemiBold).Y + 2 * static_cast<int>(ButtonInsetV);
}

TEST(AppNotice, LayoutAndHeight) {
  AppNoticeState st = NewAppNoticeState("Krita", "Turn on Windows Ink.");
  noticeWindow<AppNoticeState, AppNoticeStyle> n(st, 440);
  const Theme& th = *n.th;

  EXPECT_EQ(textsOf(n.w.ops), (std::vector<std::string>{"Krita cannot see your pen", "Turn on Windows Ink.",
                                                        "Don't tell me about Krita again", "Close"}));
  // Column: 28 margin, icon 48, 16, heading, 8, remedy, 20, check row, 20,
  // Close, 28 margin.
  const int heading = labelSize(th, TextTitle, "Krita cannot see your pen", ruvo::font::SemiBold).Y;
  const int remedy = labelSize(th, TextCaption, "Turn on Windows Ink.").Y;
  const int checkLabel = labelSize(th, TextCaption, "Don't tell me about Krita again").Y + 4;
  // The row is as high as the taller of its box and its label. The multiplication comes first: 26
  // * 4 / 3 is 104 / 3, which is 34 in whole numbers.
  const int checkRow = std::max(26 * 4 / 3, checkLabel);
  const int want = 28 + 48 + 16 + heading + 8 + remedy + 20 + checkRow + 20 + buttonHeight(th, "Close") + 28;
  EXPECT_EQ(n.dims.Size, Pt(440, want));
  EXPECT_EQ(AppNoticeHeight("Krita", "Turn on Windows Ink."), want);

  // The surface fills the whole area; the icon is centred at the top.
  auto surface = paintsIn(n.ops, th.Palette.Surface);
  ASSERT_FALSE(surface.empty());
  EXPECT_EQ(surface.front().clip, (Rectangle{{}, {440, 900}}));
  auto icon = paintsIn(n.ops, th.Palette.Primary);
  ASSERT_FALSE(icon.empty());
  // (The stroke's bounds reach a pixel past the glyph's square.)
  EXPECT_GE(icon.front().clip.Min.Y, 28 - 1);
  // The icon sits between y 28 and 76, below the top margin, with one pixel of tolerance on each
  // side.
  EXPECT_LE(icon.front().clip.Max.Y, 28 + 48 + 1);
  EXPECT_NEAR((icon.front().clip.Min.X + icon.front().clip.Max.X) / 2, 220, 2);

  // Close: 160 wide, centred, at the bottom of the content.
  const int closeTop = want - 28 - buttonHeight(th, "Close");
  const auto* closeText = testing::findText(n.texts, "Close");
  ASSERT_NE(closeText, nullptr);
  EXPECT_GE(closeText->at.Y, closeTop);
  EXPECT_LT(closeText->at.X, 220);
  // A button 160 wide around x 220 starts at 140, so its centred label must start between 140 and
  // 220.
  EXPECT_GE(closeText->at.X, 220 - 80);

  // Light and dark measure the same; Latin text takes the built-in fonts,
  // as the test theme does.
  noticeWindow<AppNoticeState, AppNoticeStyle> light(st, 440, ThemeLight);
  EXPECT_EQ(light.dims.Size.Y, want);
}

TEST(AppNotice, LongRemedyIsNotCapped) {
  std::string remedy;
  for (int i = 0; i < 400; i++) remedy += "Open the settings and turn the tablet option on. ";
  // 400 sentences of 49 characters come to 19,600 characters, far more than the 900 px window can
  // show.
  const int h = AppNoticeHeight("Krita", remedy);
  EXPECT_GT(h, 4000);
  AppNoticeState st = NewAppNoticeState("Krita", remedy);
  noticeWindow<AppNoticeState, AppNoticeStyle> n(st, 440);
  // The layout reports its natural height even past the window's 900 px, and the measure must
  // agree with it.
  EXPECT_EQ(n.dims.Size.Y, h);
}

// A name in a script the built-in fonts lack is drawn in a system font,
// whose lines are taller: the measure must use that font too, or the window
// opens too short and cuts off its Close button. The machine's Devanagari
// font (fonts-lohit-deva, installed by scripts/setup) stands in.
TEST(AppNotice, MeasuresWithTheFontsTheWindowDrawsWith) {
  const std::string app = "\u0915\u0932\u093e \u091a\u093f\u0924\u094d\u0930\u0915\u093e\u0930";  // कला चित्रकार
  const std::string remedy = "\u092a\u0947\u0928 \u0938\u0947\u091f\u093f\u0902\u0917 \u091a\u093e\u0932\u0942 "
                             "\u0915\u0930\u0947\u0902\u0964";  // पेन सेटिंग चालू करें।
  AppNoticeState st = NewAppNoticeState(app, remedy);
  // Takes the theme by value, so that it lives until the frame is drawn. It lays out without
  // Update, since only the height matters here.
  auto laidOut = [&](std::unique_ptr<Theme> th) {
    ruvo::widget::testing::Window w;
    w.size = {440, 900};
    return w.frame([&](layout::Context g) { return AppNoticeStyle{th.get(), &st}.Layout(g); }).Size.Y;
  };
  // The window's theme: the built-in fonts and the system's.
  const int drawn = laidOut(NewThemeMode(ThemeDark));
  // Checked first because the comparison below would prove nothing if both sets of fonts gave the
  // same height.
  ASSERT_GT(drawn, laidOut(testTheme(ThemeDark)))
      << "no system font for Devanagari with taller lines than the built-in ones (fonts-lohit-deva)";
  EXPECT_EQ(AppNoticeHeight(app, remedy), drawn);
  // Latin text keeps the built-in fonts' height.
  AppNoticeState latin = NewAppNoticeState("Krita", "Turn on Windows Ink.");
  noticeWindow<AppNoticeState, AppNoticeStyle> n(latin, 440);
  EXPECT_EQ(AppNoticeHeight("Krita", "Turn on Windows Ink."), n.dims.Size.Y);
}

TEST(AppNotice, CheckBoxAndCloseLatch) {
  AppNoticeState st = NewAppNoticeState("Krita", "Turn on Windows Ink.");
  noticeWindow<AppNoticeState, AppNoticeStyle> n(st, 440);
  EXPECT_FALSE(st.Suppressed());
  const auto* label = testing::findText(n.texts, "Don't tell me about Krita again");
  ASSERT_NE(label, nullptr);
  // The whole 360 dp row toggles the box, also right of its label.
  const int rowY = label->at.Y + 2;
  // The row is 360 wide around x 220, so it spans 40 to 400: x 390 and x 50 hit it, while x 30
  // further down is inside the window but outside the row.
  n.click({220 + 170, rowY});
  EXPECT_TRUE(st.Suppressed());
  // Unlike Close, the box does not latch: a second click clears it, and the answer is whatever it
  // holds at the end.
  n.click({220 - 170, rowY});
  EXPECT_FALSE(st.Suppressed());
  n.click({220 - 170, rowY});
  EXPECT_TRUE(st.Suppressed());
  // Outside the 360 dp row nothing happens.
  n.click({220 - 190, rowY});
  EXPECT_TRUE(st.Suppressed());

  EXPECT_FALSE(st.Closed());
  // Looked up again because the clicks above drew new frames and replaced the texts.
  const auto* close = testing::findText(n.texts, "Close");
  ASSERT_NE(close, nullptr);
  n.click({220, close->at.Y + 4});
  EXPECT_TRUE(st.Closed());
  n.frame();
  n.frame();
  EXPECT_TRUE(st.Closed()) << "latched";
  EXPECT_TRUE(st.Suppressed());
}

TEST(FirewallNotice, NamesTheFirewallInUse) {
  FirewallNoticeState st = NewFirewallNoticeState(FirewallNeedCreate, "firewalld");
  noticeWindow<FirewallNoticeState, FirewallNoticeStyle> n(st, 440);
  const std::string text = FirewallExplanation(FirewallNeedCreate, "firewalld");
  EXPECT_NE(testing::findText(n.texts, text), nullptr);
  EXPECT_EQ(n.dims.Size.Y, FirewallNoticeHeight(FirewallNeedCreate, "firewalld"));
}

TEST(FirewallNotice, VariantsButtonsAndHeight) {
  for (FirewallNeed need : {FirewallNeedNothing, FirewallNeedCreate, FirewallNeedReplace}) {
    FirewallNoticeState st = NewFirewallNoticeState(need);
    noticeWindow<FirewallNoticeState, FirewallNoticeStyle> n(st, 440);
    EXPECT_EQ(textsOf(n.w.ops), (std::vector<std::string>{FirewallHeading(need), FirewallExplanation(need),
                                                          FirewallApprovalNote, "Not Now", "Allow"}))
        << need;
    EXPECT_EQ(n.dims.Size.Y, FirewallNoticeHeight(need)) << need;
    EXPECT_EQ(n.dims.Size.X, 440);
    // The row: 392 px inside the margins, two buttons of (392 - 10) / 2.
    auto allow = paintsIn(n.ops, n.th->Palette.BgLight);
    // This is the left button, Not Now, which is filled with BgLight. The margins of 24 leave 440
    // - 48 = 392 px, and (392 - 10) / 2 gives 191.
    ASSERT_FALSE(allow.empty());
    EXPECT_EQ(allow.front().clip.Dx(), 191) << "Not Now";
    EXPECT_EQ(allow.front().clip.Min.X, 24);
    EXPECT_EQ(allow.front().clip.Max.Y, n.dims.Size.Y - 28);
    EXPECT_EQ(allow.front().clip.Dy(), buttonHeight(*n.th, "Not Now"));
  }
  // The two texts differ in height, so a window has to be measured with the need it will show.
  EXPECT_NE(FirewallNoticeHeight(FirewallNeedCreate), FirewallNoticeHeight(FirewallNeedReplace));
}

TEST(FirewallNotice, Answers) {
  struct Case {
    const char* name;
    bool allow, decline;
    bool allowed, answered;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false},
      {"allow", true, false, true, true},
      {"not now", false, true, false, true},
      {"both in one frame", true, true, true, true},
  };
  for (const auto& c : cases) {
    FirewallNoticeState st = NewFirewallNoticeState(FirewallNeedCreate);
    noticeWindow<FirewallNoticeState, FirewallNoticeStyle> n(st, 440);
    // Ten pixels above the lower edge of the buttons, which end 28 px above the end of the
    // content.
    const int y = n.dims.Size.Y - 28 - 10;
    if (c.decline) {
      // No frame is drawn between the two clicks, so in the last case one Update sees both. Then x
      // 74 falls in the left button (24 to 215) and x 366 in the right one (225 to 416).
      n.w.press(24 + 50, y);
      n.w.release(24 + 50, y);
    }
    if (c.allow) {
      n.w.press(440 - 24 - 50, y);
      n.w.release(440 - 24 - 50, y);
    }
    n.frame();
    EXPECT_EQ(st.Allowed(), c.allowed) << c.name;
    EXPECT_EQ(st.Answered(), c.answered) << c.name;
    // No new input comes before this frame, so an answer that still holds was kept by the state.
    n.frame();
    EXPECT_EQ(st.Answered(), c.answered) << c.name << ": latched";
  }
}

TEST(NoNetwork, LayoutAndDismiss) {
  NoNetworkState st = NewNoNetworkState();
  noticeWindow<NoNetworkState, NoNetworkStyle> n(st, 460);
  const Theme& th = *n.th;
  EXPECT_EQ(textsOf(n.w.ops), (std::vector<std::string>{NoNetworkText, "OK"}));
  auto icon = paintsIn(n.ops, ColorDotMinimize);
  ASSERT_FALSE(icon.empty()) << "the warning icon in the minimise dot's amber";
  auto ok = paintsIn(n.ops, th.Palette.Primary);
  // Exactly one paint in the primary colour: the icon is amber here, so the button cannot be
  // mistaken for it.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].clip,
            (Rectangle{{130, n.dims.Size.Y - 28 - buttonHeight(th, "OK")}, {330, n.dims.Size.Y - 28}}));
  EXPECT_FALSE(st.Dismissed());
  // The button is 200 wide, centred in 460, and this point is 12 px above its lower edge.
  n.click({230, n.dims.Size.Y - 40});
  EXPECT_TRUE(st.Dismissed());
  n.frame();
  EXPECT_TRUE(st.Dismissed());
}

}  // namespace
}  // namespace kavrin::ui
