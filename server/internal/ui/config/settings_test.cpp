/*
 * Drives the Settings window without a screen and checks what it draws and reports. The fixture
 * settingsWindow keeps one theme, one state and one SettingsData; each frame() takes the waiting
 * input with Update, notes the action, lays the window out and then reads the drawn texts and
 * paints back. Tests find a row by its text in the last frame, put a click or a pointer move
 * there, and need another frame() before the result can be seen. Nothing here plays the runner: a
 * reported action leaves the data as it was. Heights are worked out from measured labels, so they
 * follow the test theme's font.
 */
#include "server/internal/ui/config/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/config/notices.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using testing::drawnTexts;
using testing::findText;
using testing::labelSize;
using testing::paintsIn;
using testing::testTheme;
using testing::textsOf;

// The firewall row when the runner names no firewall.
const std::string kFirewallRow = FirewallRowLabel("");

// The data the runner makes on this platform with two displays attached.
SettingsData platformData() {
  SettingsData d;
  d.ShowAutoStart = true;
  d.ShowFirewall = true;
  d.ShowCaptureDisplay = true;
  d.ShowUpdateAutoApply = true;
  d.ThemeMode = ThemeDark;
  d.MaxConnections = 3;
  // ShowTypeKeyDelay stays false, so this value is not drawn until a test turns the row on.
  // FirewallNeed stays 0, which is why the firewall row reads "Allowed".
  d.TypeKeyDelay = 2;
  d.UpdateCheck = true;
  d.CaptureDisplayName = "Dell U2720Q";
  return d;
}

// A 420 x 700 settings window.
struct settingsWindow {
  std::unique_ptr<Theme> th = testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  SettingsWindowState st;
  SettingsData data;
  // One entry per frame, the constructor's frame included, so back() is the action of the latest
  // frame().
  std::vector<SettingsAction> actions;
  layout::Dimensions dims;
  std::vector<testing::DrawnText> texts;
  ruvo::widget::testing::OpsView ops;

  explicit settingsWindow(SettingsData d = platformData()) : data(std::move(d)) {
    w.size = {420, 700};
    // The first frame fills texts and ops and lays out the click targets, so a test can look up a
    // row and click it straight after construction.
    frame();
  }
  void frame() {
    dims = w.frame([&](layout::Context g) {
      // Update runs before Layout, so input that came since the last frame is judged against what
      // that frame showed; the steppers step from the values the last layout left in the state.
      // The action is noted in between, as the runner would read it.
      st.Update(g);
      actions.push_back(st.Action());
      return SettingsWindowLayout(th.get(), &st, data).Layout(g);
    });
    // Both are replaced on each frame, so positions taken from them describe the latest layout and
    // go stale when rows move.
    texts = drawnTexts(w.ops);
    ops = view(w.ops);
  }
  // A point inside the row whose label is `label`.
  Point rowOf(const std::string& label, int x = 200) const {
    // Y is 4 px below the top of the text, which lies inside the row. A value's text finds its row
    // as well as a label does. A text that is not drawn fails the test and gives {0, 0}, so the
    // test goes on without following a null pointer.
    const auto* t = findText(texts, label);
    EXPECT_NE(t, nullptr) << label;
    return t ? Point{x, t->at.Y + 4} : Point{};
  }
  void click(Point p) {
    // Press and release only queue input; the next frame() takes it. Two clicks before one frame()
    // therefore reach the same Update.
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
  }
};

TEST(Settings, PlatformRowsInOrder) {
  settingsWindow s;
  EXPECT_EQ(textsOf(s.w.ops),
            (std::vector<std::string>{"GENERAL", "Start on Login", kFirewallRow, "Allowed", "Capture Display",
                                      "Dell U2720Q", "Max Connections", "3", "UPDATES", "Check for Updates",
                                      "Install Updates Automatically", "APPEARANCE", "Theme", "Dark"}));
  EXPECT_EQ(s.dims.Size.X, 420);

  // Heights: a header band, check and action rows of 14 dp above and below
  // their tallest piece, the stepper of 8 dp around its 32 dp buttons, and
  // three separator lines.
  const Theme& th = *s.th;
  // 18 is the space a header adds around its one line of tiny bold text.
  const int header = labelSize(th, TextTiny, "GENERAL", ruvo::font::Bold).Y + 18;
  const int body = labelSize(th, TextBody, "Start on Login").Y;
  const int check = std::max(body, static_cast<int>(CheckboxSize)) + 28;
  // The value and the chevron can be taller than the label, so the tallest of the three counts; 28
  // is SettingsRowInsetV, 14, above and below. With a tallest piece of 20 px the row is 48 px.
  const int action =
      std::max({body, labelSize(th, TextCaption, "Allowed").Y, static_cast<int>(ChevronSize)}) + 28;
  // The 32 dp buttons set the height unless the font is taller than that: 32 + 16 = 48.
  const int stepper = std::max(body, 32) + 16;
  const int dropdown = std::max(body, 18) + 28;
  // The sum follows the column: three headers; in General a check row, two action rows, the
  // stepper and a line; in Updates two check rows and a line; in Appearance the theme row and a
  // line.
  const int want = 3 * header + check + 2 * action + stepper + 1 + 2 * check + 1 + dropdown + 1;
  EXPECT_EQ(s.dims.Size.Y, want);
  // The off-screen measure must agree with the drawn height, since a window opened at a smaller
  // height would cut off its last row.
  EXPECT_EQ(SettingsWindowMinHeight(s.data), want);

  // The separators: one pixel across the full width.
  auto lines = paintsIn(s.ops, th.Palette.Separator);
  // ASSERT, as back() below must not be called on an empty vector.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.clip.Size(), (Point{420, 1}));
  // The last line ends exactly at the column's height, so no space is left under it.
  EXPECT_EQ(lines.back().clip.Max.Y, want);
}

// Turns on one flag at a time over a bare window and checks three things: the bare texts keep
// their order, the added texts are just that row's, and the window grows by the row in both the
// drawn and the measured height.
TEST(Settings, ShowFlagsAddTheirRows) {
  struct Case {
    const char* name;
    void (*set)(SettingsData&);
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"start on login", [](SettingsData& d) { d.ShowAutoStart = true; }, {"Start on Login"}},
      {"keyboard", [](SettingsData& d) { d.ShowSuppressVKB = true; }, {"Suppress On-Screen Keyboard"}},
      {"typing", [](SettingsData& d) { d.ShowTextInjection = true; }, {"Allow Typing Beyond Your Layout"}},
      {"firewall", [](SettingsData& d) { d.ShowFirewall = true; }, {kFirewallRow, "Allowed"}},
      {"capture display",
       [](SettingsData& d) { d.ShowCaptureDisplay = true; },
       {"Capture Display", "Primary"}},
      {"typing delay", [](SettingsData& d) { d.ShowTypeKeyDelay = true; }, {"Typing Delay (ms)", "2"}},
      {"auto apply",
       [](SettingsData& d) { d.ShowUpdateAutoApply = true; },
       {"Install Updates Automatically"}},
      {"cosmic",
       [](SettingsData& d) { d.ShowCosmicDisplay = true; },
       {"COSMIC TABLET MAPPING", "Display", "Disabled"}},
  };
  // ShowUpdates is true by default and the theme is ThemeLight, hence the Updates section and
  // "Light" among the texts below.
  SettingsData none;
  none.MaxConnections = 3;
  none.TypeKeyDelay = 2;
  const std::vector<std::string> always{"GENERAL",           "Max Connections", "3",     "UPDATES",
                                        "Check for Updates", "APPEARANCE",      "Theme", "Light"};
  settingsWindow bare(none);
  EXPECT_EQ(textsOf(bare.w.ops), always);
  const int bareHeight = SettingsWindowMinHeight(none);
  EXPECT_EQ(bare.dims.Size.Y, bareHeight);
  for (const auto& c : cases) {
    SettingsData d = none;
    c.set(d);
    settingsWindow s(d);
    std::vector<std::string> got = textsOf(s.w.ops);
    // The texts of the bare window stay, in order; the rest is the row's.
    std::vector<std::string> extra;
    // next is the index of the bare text awaited. For start on login, "GENERAL" matches and next
    // becomes 1; "Start on Login" is not "Max Connections", so it goes to extra; then "Max
    // Connections" matches and the walk goes on.
    size_t next = 0;
    for (const auto& t : got) {
      if (next < always.size() && t == always[next]) {
        next++;
      } else {
        extra.push_back(t);
      }
    }
    // next gets to the end only if no bare text was lost or moved; without this check a missing
    // text could pass unseen.
    EXPECT_EQ(next, always.size()) << c.name;
    EXPECT_EQ(extra, c.texts) << c.name;
    EXPECT_GT(SettingsWindowMinHeight(d), bareHeight) << c.name;
    EXPECT_EQ(s.dims.Size.Y, SettingsWindowMinHeight(d)) << c.name;
  }
  // The COSMIC section brings its own line under the Appearance one.
  SettingsData cosmic = none;
  cosmic.ShowCosmicDisplay = true;
  cosmic.CosmicDisplayMap = "DP-2";
  settingsWindow cw(cosmic);
  // The three lines of the bare window and the one of the COSMIC section.
  EXPECT_EQ(paintsIn(cw.ops, cw.th->Palette.Separator).size(), 4u);
  EXPECT_NE(findText(cw.texts, "DP-2"), nullptr);
}

// A build without an update server offers no update settings: the section
// and its line go, and the window is shorter by them.
TEST(Settings, WithoutUpdatesTheUpdatesSectionGoes) {
  SettingsData d = platformData();
  // ShowUpdateAutoApply and UpdateCheck are still true in this data, so the test also shows that
  // ShowUpdates alone takes both rows away.
  d.ShowUpdates = false;
  settingsWindow s(d);
  EXPECT_EQ(textsOf(s.w.ops),
            (std::vector<std::string>{"GENERAL", "Start on Login", kFirewallRow, "Allowed", "Capture Display",
                                      "Dell U2720Q", "Max Connections", "3", "APPEARANCE", "Theme", "Dark"}));
  EXPECT_EQ(paintsIn(s.ops, s.th->Palette.Separator).size(), 2u);
  EXPECT_EQ(s.dims.Size.Y, SettingsWindowMinHeight(d));
  EXPECT_LT(SettingsWindowMinHeight(d), SettingsWindowMinHeight(platformData()));
}

TEST(Settings, RowClicksReportActions) {
  SettingsData d = platformData();
  // The optional check and action rows are shown together, so one window serves the whole table.
  // The steppers and the theme choice report through other paths and have their own tests.
  d.ShowSuppressVKB = d.ShowTextInjection = d.ShowCosmicDisplay = true;
  settingsWindow s(d);
  struct Case {
    const char* row;
    SettingsAction want;
  };
  const std::vector<Case> cases = {
      {"Start on Login", SettingsActionAutoStart},
      {"Suppress On-Screen Keyboard", SettingsActionSuppressNativeVKB},
      {"Allow Typing Beyond Your Layout", SettingsActionTextInjection},
      {kFirewallRow.c_str(), SettingsActionFirewall},
      {"Capture Display", SettingsActionCaptureDisplay},
      {"Check for Updates", SettingsActionUpdateCheck},
      {"Install Updates Automatically", SettingsActionUpdateAutoApply},
      {"Display", SettingsActionCosmicDisplayMap},
  };
  for (const auto& c : cases) {
    // x = 400 is near the right edge, away from the label, so the click shows that the row takes
    // input across its width.
    s.click(s.rowOf(c.row, 400));
    s.frame();
    EXPECT_EQ(s.actions.back(), c.want) << c.row;
    // A frame without input must fall back to None; an action that stayed set would be carried out
    // again on each later frame.
    s.frame();
    EXPECT_EQ(s.actions.back(), SettingsActionNone) << c.row << ": one frame only";
  }

  // Two rows in one frame: the later in the fixed order wins.
  s.click(s.rowOf("Check for Updates"));
  s.click(s.rowOf("Start on Login"));
  s.frame();
  EXPECT_EQ(s.actions.back(), SettingsActionAutoStart);
}

// The row names the firewall in use where the platform has several.
TEST(Settings, TheFirewallRowNamesTheFirewallInUse) {
  struct Case {
    std::string name, label;
  };
#ifdef _WIN32
  // The label is the same with and without a name, so nothing is put in parentheses here.
  const std::vector<Case> cases = {{"", "Windows Firewall"}, {"Windows Firewall", "Windows Firewall"}};
#else
  // A name is added in parentheses; an empty one gives the plain word, with no empty pair after
  // it.
  const std::vector<Case> cases = {
      {"", "Firewall"}, {"ufw", "Firewall (ufw)"}, {"firewalld", "Firewall (firewalld)"}};
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(FirewallRowLabel(c.name), c.label) << c.name;
  }
}

TEST(Settings, HoveredRowIsLit) {
  settingsWindow s;
  // Before the pointer moves, no row may be lit. Only paints 420 px wide and more than 40 px high
  // count, so smaller pieces in the same colour do not fail the check.
  EXPECT_TRUE(std::none_of(s.ops.paints.begin(), s.ops.paints.end(), [&](const auto& p) {
    return p.color == s.th->Palette.BgLight && p.clip.Dx() == 420 && p.clip.Dy() > 40;
  }));
  s.w.move(200, s.rowOf(kFirewallRow).Y);
  // Two frames: the first takes the move, and the second is drawn with the hover already known.
  s.frame();
  s.frame();
  auto lit = paintsIn(s.ops, s.th->Palette.BgLight);
  const auto* label = findText(s.texts, kFirewallRow);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [&](const auto& p) {
    // The lit area must contain the top of this label, so a neighbouring row lit by mistake would
    // not pass.
    return p.clip.Dx() == 420 && p.clip.Min.Y <= label->at.Y && p.clip.Max.Y > label->at.Y;
  }));
}

// The stepper's buttons: minus at the row's right less 14 dp, the value box
// and plus, plus ending 14 dp from the right edge.
struct stepperCase {
  const char* name;
  // stored goes into the data as it is and may lie outside 1 to 16; shown is the text after
  // clamping. picked is compared only when an action is expected.
  int stored;
  bool dec, inc;
  const char* shown;
  SettingsAction action;
  int picked;
  bool decEnabled, incEnabled;
};

TEST(Settings, MaxConnectionsStepper) {
  // Steps start from the clamped value: 0 shows 1 and plus picks 2, 20 shows 16 and minus picks
  // 15. With both buttons hit in one frame the result is 4, not 3: the steps do not add up, and
  // plus wins.
  const std::vector<stepperCase> cases = {
      {"minus from 3", 3, true, false, "3", SettingsActionMaxConnections, 2, true, true},
      {"plus from 3", 3, false, true, "3", SettingsActionMaxConnections, 4, true, true},
      {"both: up", 3, true, true, "3", SettingsActionMaxConnections, 4, true, true},
      {"16: minus", 16, true, false, "16", SettingsActionMaxConnections, 15, true, false},
      {"16: plus is off", 16, false, true, "16", SettingsActionNone, 0, true, false},
      {"0 shows 1: plus", 0, false, true, "1", SettingsActionMaxConnections, 2, false, true},
      {"0: minus is off", 0, true, false, "1", SettingsActionNone, 0, false, true},
      {"20 shows 16: minus", 20, true, false, "16", SettingsActionMaxConnections, 15, true, false},
  };
  for (const auto& c : cases) {
    SettingsData d = platformData();
    d.MaxConnections = c.stored;
    settingsWindow s(d);
    const Theme& th = *s.th;
    ASSERT_NE(findText(s.texts, c.shown), nullptr) << c.name;
    const int y = findText(s.texts, "Max Connections")->at.Y + 4;
    // The buttons' glyphs: TextSecondary when enabled, TextTertiary when not.
    const int plusX = 420 - 14 - 16;
    // plusX is 390, the middle of a 32 px button that ends at 406. The two middles are half a
    // button, the value box and half a button apart, so for a value narrower than the 28 px
    // minimum minusX is 390 - 32 - 28 = 330.
    const int minusX = plusX - 32 - std::max(28, labelSize(th, TextBody, c.shown).X);
    // Looks for a stroked paint in the given colour that covers x; stroke > 0 leaves out filled
    // areas. y comes from the label's top and not from the button's middle, hence the 8 px of
    // slack.
    auto glyphAt = [&](int x, Color col) {
      for (const auto& p : paintsIn(s.ops, col))
        if (p.stroke > 0 && p.clip.Min.X <= x && p.clip.Max.X > x && p.clip.Min.Y <= y + 8 &&
            p.clip.Max.Y > y - 8)
          return true;
      return false;
    };
    EXPECT_EQ(glyphAt(minusX, th.Palette.TextSecondary), c.decEnabled) << c.name;
    // Checked in both colours, so a glyph drawn twice or not at all fails too.
    EXPECT_EQ(glyphAt(minusX, th.Palette.TextTertiary), !c.decEnabled) << c.name;
    EXPECT_EQ(glyphAt(plusX, th.Palette.TextSecondary), c.incEnabled) << c.name;
    EXPECT_EQ(glyphAt(plusX, th.Palette.TextTertiary), !c.incEnabled) << c.name;

    if (c.dec) s.click({minusX, y});
    if (c.inc) s.click({plusX, y});
    s.frame();
    EXPECT_EQ(s.actions.back(), c.action) << c.name;
    if (c.action != SettingsActionNone) {
      EXPECT_EQ(s.st.PickedMaxConnections(), c.picked) << c.name;
    }
  }

  // A stepper click and a row click in one frame: the stepper's action.
  settingsWindow s;
  const int y = findText(s.texts, "Max Connections")->at.Y + 4;
  s.click(s.rowOf("Start on Login"));
  s.click({420 - 14 - 16, y});
  s.frame();
  EXPECT_EQ(s.actions.back(), SettingsActionMaxConnections);
  EXPECT_EQ(s.st.PickedMaxConnections(), 4);
}

TEST(Settings, TypingDelayStepper) {
  SettingsData d = platformData();
  d.ShowTypeKeyDelay = true;
  // TypeKeyDelayMax, so plus must be off and minus must give 49.
  d.TypeKeyDelay = 50;
  settingsWindow s(d);
  const int y = findText(s.texts, "Typing Delay (ms)")->at.Y + 4;
  const int plusX = 420 - 14 - 16;
  const int minusX = plusX - 32 - std::max(28, labelSize(*s.th, TextBody, "50").X);
  s.click({plusX, y});
  s.frame();
  EXPECT_EQ(s.actions.back(), SettingsActionNone) << "at its limit";
  s.click({minusX, y});
  s.frame();
  EXPECT_EQ(s.actions.back(), SettingsActionTypeKeyDelay);
  EXPECT_EQ(s.st.PickedTypeKeyDelay(), 49);
  // Values outside the range go to the nearer bound: 0 to 1, 51 to 50, and -3 connections to 1.
  EXPECT_EQ(clampTypeKeyDelay(0), 1);
  EXPECT_EQ(clampTypeKeyDelay(51), 50);
  EXPECT_EQ(clampConnections(-3), 1);
}

TEST(Settings, ThemeDropdown) {
  settingsWindow s;
  // Open the list under the row, 20 dp in, and pick "Dark" again.
  const Point row = s.rowOf("Theme");
  s.click(row);
  s.frame();
  EXPECT_TRUE(s.st.Theme.Open);
  EXPECT_EQ(s.st.Theme.Anchor.X, 20);
  // One more frame, begun with the list already open, so that the texts searched below include its
  // options.
  s.frame();
  const auto* dark = [&]() -> const testing::DrawnText* {
    // "Dark" is drawn twice, as the row's value and as an option. The list is painted over the
    // rows and so comes later in the texts, which makes the last match the option. The pointer is
    // into s.texts, so it must not be used after the next frame().
    const testing::DrawnText* last = nullptr;
    for (const auto& t : s.texts)
      if (t.text == "Dark") last = &t;
    return last;
  }();
  ASSERT_NE(dark, nullptr);
  EXPECT_GT(dark->at.Y, row.Y) << "the list opens under the row";
  // The whole window is covered by the list's dismiss layer.
  EXPECT_EQ(s.dims.Size.Y, 700);
  s.click({dark->at.X + 5, dark->at.Y + 5});
  s.frame();
  // The picked theme is the one already set, and the action is reported all the same; the window
  // does not compare the two.
  EXPECT_EQ(s.actions.back(), SettingsActionThemeMode);
  EXPECT_EQ(s.st.PickedTheme(), ThemeDark);
  EXPECT_FALSE(s.st.Theme.Open);

  // A mode outside the list selects the first option.
  SettingsData d = platformData();
  // 7 is no ThemeMode. Theme is the last row, so its value is the last text drawn.
  d.ThemeMode = static_cast<ThemeMode>(7);
  settingsWindow odd(d);
  EXPECT_EQ(textsOf(odd.w.ops).back(), "Light");
  d.ThemeMode = ThemeSystem;
  settingsWindow sys(d);
  EXPECT_EQ(textsOf(sys.w.ops).back(), "System Default");
}

TEST(Settings, TooltipAfterDelay) {
  settingsWindow s;
  const Point at = s.rowOf("Max Connections", 100);
  s.w.move(at.X, at.Y);
  s.frame();
  s.frame();
  EXPECT_EQ(findText(s.texts, "How many devices can connect at once"), nullptr) << "before the delay";
  // 399 ms and then 1 ms more pin the delay to 400 ms: no tip just before it, and the tip as soon
  // as it is reached.
  s.w.advance(std::chrono::milliseconds(399));
  s.frame();
  EXPECT_EQ(findText(s.texts, "How many devices can connect at once"), nullptr);
  s.w.advance(std::chrono::milliseconds(1));
  s.frame();
  const auto* tip = findText(s.texts, "How many devices can connect at once");
  ASSERT_NE(tip, nullptr);
  EXPECT_GT(tip->at.Y, at.Y) << "under the row";

  // Check for Updates names the web site.
  const Point upd = s.rowOf("Check for Updates", 100);
  s.w.move(upd.X, upd.Y);
  s.frame();
  // The pointer is now on another row, so the test gives the shared tip a full delay again.
  s.w.advance(std::chrono::milliseconds(400));
  s.frame();
  EXPECT_NE(findText(s.texts, UpdateCheckTip()), nullptr);
  // rfind with position 0 looks only at the start of the text, so this is a test for the prefix.
  EXPECT_EQ(UpdateCheckTip().rfind("Ask ", 0), 0u);

  // While the theme list is open no tip shows.
  s.click(s.rowOf("Theme"));
  s.frame();
  s.w.move(upd.X, upd.Y);
  s.frame();
  // A second is well past the 400 ms delay, so a missing tip is due to the open list and not to
  // the wait.
  s.w.advance(std::chrono::seconds(1));
  s.frame();
  EXPECT_EQ(findText(s.texts, UpdateCheckTip()), nullptr);
}

TEST(Settings, CaptureDisplayValue) {
  EXPECT_EQ(captureDisplayValue(""), "Primary");
  EXPECT_EQ(captureDisplayValue("LG TV"), "LG TV");
}

// The firewall row says what the check found, "Cannot tell" included, and
// its tip says why the last attempt to allow devices in did not work.
TEST(Settings, FirewallRowSaysWhatIsKnown) {
  struct tc {
    int need;
    const char* value;
  };
  // 1 and 2 are different findings that read the same in the row.
  for (const tc& c : {tc{0, "Allowed"}, tc{1, "Blocked"}, tc{2, "Blocked"}, tc{3, "Cannot tell"}}) {
    SCOPED_TRACE(c.need);
    SettingsData d = platformData();
    d.ShowFirewall = true;
    d.FirewallNeed = c.need;
    settingsWindow s(d);
    EXPECT_NE(findText(s.texts, c.value), nullptr);
    for (const char* other : {"Allowed", "Blocked", "Cannot tell"}) {
      // Made a std::string so that the contents are compared; two const char* would compare
      // addresses.
      if (std::string(other) != c.value) {
        EXPECT_EQ(findText(s.texts, other), nullptr) << other;
      }
    }
  }
  SettingsData d = platformData();
  d.ShowFirewall = true;
  d.FirewallNeed = 3;
  d.FirewallFailure = "the administrator prompt was dismissed";
  settingsWindow s(d);
  // The row is found by its value, as the label differs between platforms; the pointer then rests
  // at x = 100, on the label's side.
  const Point at = s.rowOf("Cannot tell", 100);
  s.w.move(at.X, at.Y);
  s.frame();
  s.w.advance(std::chrono::milliseconds(400));
  s.frame();
  EXPECT_NE(findText(s.texts, "Not changed: the administrator prompt was dismissed"), nullptr);
}

TEST(Settings, LongDisplayNameKeepsTheMeasuredHeight) {
  // The window opens as high as the rows measured without a display name;
  // a long name must not make the "Capture Display" row taller (its label
  // squeezed onto several lines), or the last row is cut off.
  SettingsData measured;
  // CaptureDisplayName stays empty, so the row is measured with the short value "Primary".
  measured.ShowAutoStart = measured.ShowFirewall = measured.ShowCaptureDisplay = measured.ShowUpdateAutoApply =
      true;
  const int h = SettingsWindowMinHeight(measured);
  // Three ways to be too long: a name that can break at its spaces, a single word with no place to
  // break, and a right-to-left name.
  for (const char* name : {"Dell Technologies UltraSharp U2720Q 27-inch 4K USB-C Hub Monitor (DisplayPort)",
                           "DellTechnologiesUltraSharpU2720Q27inch4KUSBCHubMonitorDisplayPort",
                           "شاشة العرض الرئيسية الكبيرة على المكتب في غرفة الاجتماعات"}) {
    SettingsData d = measured;
    d.CaptureDisplayName = name;
    EXPECT_EQ(SettingsWindowMinHeight(d), h) << name;
  }
}

}  // namespace
}  // namespace kavrin::ui
