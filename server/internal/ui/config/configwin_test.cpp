/*
 * Runs the window without a screen: made-up pointer and key input goes in, then the state and the
 * painted shapes are checked. The configWindow fixture makes the calls of a frame in the order the
 * window needs, and queued input takes effect in the frame run after it. Positions are fixed
 * pixels for a 520 x 600 window at 1 px per dp, so a change to insets, button sizes or row heights
 * means changing them too. The sort and the line drawing are tested on their own, without a
 * window.
 */
#include "server/internal/ui/config/configwin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
namespace pointer = ruvo::pointer;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::view;
using ruvo::widget::testing::Window;
using testing::paintsIn;

// Far above the zero time, so that a time some hours earlier does not count as never seen.
const base::WallTime kNow = base::WallTime{} + 1000h;

// Left out, seen is the zero time, so the device was never seen.
ConfigDevice dev(const char* id, bool connected, base::WallTime seen = {}) {
  ConfigDevice d;
  d.DeviceID = id;
  d.Name = std::string("name ") + id;
  d.Connected = connected;
  d.LastSeen = seen;
  return d;
}

std::string order(const std::vector<ConfigDevice>& ds) {
  std::string s;
  for (const auto& d : ds) s += d.DeviceID;
  return s;
}

TEST(SortDevices, ConnectedThenNewestThenNever) {
  struct Case {
    const char* name;
    std::vector<ConfigDevice> in;
    const char* want;
  };
  // In the last case d is connected, b was seen, and a and c, never seen, keep their order:
  // "dbac".
  const std::vector<Case> cases = {
      {"connected never-seen above seen a minute ago", {dev("a", false, kNow - 1min), dev("b", true)}, "ba"},
      {"connected keep their order",
       {dev("a", true), dev("b", true, kNow), dev("c", true, kNow - 1h)},
       "abc"},
      {"seen newest first",
       {dev("a", false, kNow - 2h), dev("b", false, kNow - 1h), dev("c", false, kNow)},
       "cba"},
      {"equal times keep order",
       {dev("a", false, kNow), dev("b", false, kNow), dev("c", false, kNow)},
       "abc"},
      {"never seen last, in order",
       {dev("a", false), dev("b", false, kNow - 5h), dev("c", false), dev("d", true)},
       "dbac"},
  };
  // A copy, since the cases are const and SortDevices works in place.
  for (auto c : cases) {
    SortDevices(c.in);
    EXPECT_EQ(order(c.in), c.want) << c.name;
  }
}

// The state lives across frames, as hover, open menus and the tooltip's delay need it to. The
// theme is not const because HandleZoomKeys changes its scale.
struct configWindow {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  Window w;
  std::unique_ptr<ConfigWindowState> st = NewConfigWindowState();
  ConfigData data;
  OpsView ops;

  configWindow() {
    w.size = {520, 600};
    data.ServerName = "Studio";
  }
  void frame() {
    w.frame([&](ruvo::layout::Context g) {
      HandleZoomKeys(g, *th);
      // A fresh copy for the frame: Update sorts it and the layout takes it over, so data keeps
      // the order the test gave.
      ConfigData d = data;
      st->Update(d);
      st->AppMenu->Update(g);
      // Needs the sorted devices, so it stands after Update and before the move below.
      st->UpdateDeviceMenu(d.Devices, g);
      st->DeviceMenu->Update(g);
      return ConfigWindowLayout(th.get(), st.get(), std::move(d)).Layout(g);
    });
    ops = view(w.ops);
  }
  void hover(Point p) {
    w.move(static_cast<float>(p.X), static_cast<float>(p.Y));
    // Two frames, because the header asks whether a button is hovered before it lays that button
    // out, so a tip can come a frame after the move.
    frame();
    frame();
  }
  // Runs no frame, so that a test can queue several clicks for the same one.
  void click(Point p) {
    w.press(static_cast<float>(p.X), static_cast<float>(p.Y));
    w.release(static_cast<float>(p.X), static_cast<float>(p.Y));
  }
};

// At 1 px per dp the header's content spans 14 .. 506; buttons are 32 wide,
// 4 apart, centred from the right edge.
int buttonCentre(int i) { return 506 - i * 36 - 16; }

TEST(ConfigWindow, HeaderTooltipsAndTheirDelay) {
  configWindow c;
  c.frame();
  const int headerH = c.st->AppMenu->Anchor.Y;
  EXPECT_GT(headerH, 30);
  EXPECT_EQ(c.st->AppMenu->Anchor.X, 506);
  // The middle of the button row: the insets take 14 above and 10 below, 24 in all.
  const int y = 14 + (headerH - 24) / 2;

  c.hover({buttonCentre(1), y});
  EXPECT_EQ(c.st->Tooltip.text(), "Add a device");
  EXPECT_EQ(c.st->Tooltip.anchor(), (Point{buttonCentre(1), headerH}));
  c.hover({buttonCentre(0), y});
  EXPECT_EQ(c.st->Tooltip.text(), "Menu");
  EXPECT_EQ(c.st->Tooltip.anchor().X, buttonCentre(0));
  EXPECT_FALSE(c.st->Tooltip.Visible(c.w.now)) << "a new element restarts the delay";
  // The pointer rests; only time passes, and the next frame paints the tooltip.
  c.w.advance(400ms);
  c.frame();
  EXPECT_TRUE(c.st->Tooltip.Visible(c.w.now));
  EXPECT_FALSE(paintsIn(c.ops, c.th->Palette.TooltipBg).empty());

  // The power button at the left edge.
  c.hover({14 + 16, y});
  EXPECT_EQ(c.st->Tooltip.text(), "Start the server");
  // The pointer is still on the button, so the tip has to follow the data without a new hover.
  c.data.ServerRunning = true;
  c.frame();
  EXPECT_EQ(c.st->Tooltip.text(), "Stop the server");
  c.hover({200, 300});
  EXPECT_FALSE(paintsIn(c.ops, c.th->Palette.Online).empty()) << "the running server's green button";

  // With re-sharing the screen button comes in third from the right.
  c.data.CanReshareScreen = true;
  c.frame();
  c.hover({buttonCentre(2), y});
  EXPECT_EQ(c.st->Tooltip.text(), "Change shared screen");
  c.hover({buttonCentre(1), y});
  EXPECT_EQ(c.st->Tooltip.text(), "Add a device") << "the add button keeps its place";

  // No "Menu" tip while the menu is open.
  c.click({buttonCentre(0), y});
  c.frame();
  ASSERT_TRUE(c.st->AppMenu->Open);
  // The button is hovered again, but headerActions holds its tip back while Open is set.
  c.hover({buttonCentre(0), y});
  EXPECT_NE(c.st->Tooltip.text(), "Menu");
}

TEST(ConfigWindow, RowClicksOpenTheDeviceMenuForTheLastRow) {
  configWindow c;
  c.data.Devices = {dev("a", false, kNow - 1h), dev("b", true)};
  c.frame();
  // Sorted: b (connected) above a.
  const int listTop = c.st->AppMenu->Anchor.Y + 1;
  (void)listTop;
  EXPECT_EQ(c.st->DeviceList->Rows[0]->DeviceID, "b");
  // Both rows clicked within one frame: the lower one wins.
  const int rowY0 = 150, rowY1 = 220;
  c.hover({100, rowY0});
  c.click({100, rowY0});
  c.w.move(100, rowY1);
  c.click({100, rowY1});
  c.frame();
  c.frame();
  ASSERT_TRUE(c.st->DeviceMenu->Open);
  // Show ran for b and then for a, so what is left is the ID and state of a.
  EXPECT_EQ(c.st->DeviceMenu->DeviceID, "a");
  EXPECT_FALSE(c.st->DeviceMenu->Connected);
}

TEST(ConfigWindow, DeviceMenuOpensWhereTheClickWas) {
  configWindow c;
  c.data.Devices = {dev("a", false, kNow - 1h), dev("b", true)};
  c.frame();
  c.hover({100, 150});
  // Taken as a base, so the test need not know which point the cursor is counted from: (300, 220)
  // less (100, 150) is the (200, 70) expected below.
  const Point before = c.st->DeviceList->Cursor.Pos();
  // A fast move and a click before the next frame.
  c.w.move(300, 220);
  c.click({300, 220});
  // A single frame gets both the move and the click. If the row clicks were handled before the
  // cursor, the anchor would still be the old position.
  c.frame();
  ASSERT_TRUE(c.st->DeviceMenu->Open);
  EXPECT_EQ(c.st->DeviceMenu->DeviceID, "a");
  EXPECT_EQ(c.st->DeviceMenu->Anchor, (before + Point{200, 70}));
}

TEST(ConfigWindow, LongServerNameKeepsTheHeaderOneLineHigh) {
  auto headerHeight = [](const std::string& name) {
    configWindow c;
    c.data.ServerName = name;
    c.frame();
    // The header's height as serverHeader stored it; a name wrapped to a second line would raise
    // it.
    return c.st->AppMenu->Anchor.Y;
  };
  const int h = headerHeight("Studio");
  EXPECT_GT(h, 0);
  EXPECT_EQ(headerHeight("The big workstation under the desk in the second-floor studio room"), h);
  EXPECT_EQ(headerHeight("محطة العمل الكبيرة تحت المكتب في غرفة الاستوديو في الطابق الثاني"), h);
}

// A name long enough to be cut still leaves the rename cue its place: the
// pencil shows beside the cut name when hovered, inside the name's area.
TEST(ConfigWindow, LongServerNameKeepsTheRenameCue) {
  for (const std::string name : {"Studio", "The big workstation under the desk in the second-floor studio room"}) {
    SCOPED_TRACE(name);
    configWindow c;
    c.data.ServerName = name;
    c.frame();
    // This point lies on the name, below its "SERVER NAME" label.
    c.hover({100, 43});
    int pencil = 0;
    // The pencil's strokes paint 9 + 4 + 3 = 16 squares in this colour.
    for (const auto& p : paintsIn(c.ops, c.th->Palette.TextTertiary)) {
      if (p.clip.Min.Y >= 66) continue;  // below the header
      pencil++;
      // The left edge of the add button, 454 - 16 = 438. It is the nearest button to the right of
      // the name, as no screen button is shown.
      EXPECT_LT(p.clip.Max.X, buttonCentre(1) - 16) << "the pencil under the \"+\" button";
      // The power button ends at 14 + 32 = 46.
      EXPECT_GT(p.clip.Min.X, 50);
    }
    EXPECT_GT(pencil, 0) << "no rename cue";
  }
}

TEST(ConfigWindow, ZoomKeys) {
  configWindow c;
  c.frame();
  namespace key = ruvo::key;
  auto press = [&](const char* name, key::Modifiers m) {
    c.w.key(name, key::State::Press, m);
    c.w.key(name, key::State::Release, m);
    c.frame();
  };
  // A step up from 1.0 is 0.1, so twenty presses would go well past 2.0 if the scale did not stop
  // there.
  for (int i = 0; i < 20; ++i) press("+", key::ModCtrl);
  EXPECT_FLOAT_EQ(c.th->FontScale, 2.0f);
  press("0", key::ModCtrl);
  EXPECT_FLOAT_EQ(c.th->FontScale, 1.0f);
  press("=", key::ModCtrl);
  EXPECT_NEAR(c.th->FontScale, 1.1f, 1e-4);
  for (int i = 0; i < 20; ++i) press("-", key::ModCtrl);
  EXPECT_FLOAT_EQ(c.th->FontScale, 0.5f);
  // Tried at 0.5, where a key acting without Ctrl would show: "0" would give 1.0 and "+" a larger
  // scale.
  press("0", {});
  press("+", {});
  EXPECT_FLOAT_EQ(c.th->FontScale, 0.5f) << "without Ctrl nothing changes";
}

// The window applies the scale to the next frame's text: a zoom key that
// changes it asks for that frame, else the window shows the old size until
// something else (the pointer) redraws it.
TEST(ConfigWindow, ZoomKeysAskForTheFrameThatShowsTheNewSize) {
  namespace key = ruvo::key;
  struct step {
    const char* name;
    key::Modifiers mods;
    bool redraw;
  };
  // The second reset finds the text at 100 % already.
  const step steps[] = {
      {"=", key::ModCtrl, true}, {"+", key::ModCtrl, true},  {"-", key::ModCtrl, true},
      {"0", key::ModCtrl, true}, {"0", key::ModCtrl, false}, {"=", {}, false},
  };
  configWindow c;
  c.frame();
  (void)c.w.r.WakeupTime();
  // The scale goes 1.1, 1.2, 1.1, 1.0 and then stays, so the last two steps must ask for no frame.
  for (const auto& s : steps) {
    c.w.key(s.name, key::State::Press, s.mods);
    c.frame();
    const auto [at, wanted] = c.w.r.WakeupTime();
    // A wakeup set for a later time does not count as a redraw.
    EXPECT_EQ(wanted && at <= c.w.now, s.redraw) << s.name << " with modifiers " << s.mods.v;
    // The release gets its own frame, whose wakeup is read and dropped so that it is not taken for
    // the next step's.
    c.w.key(s.name, key::State::Release, s.mods);
    c.frame();
    (void)c.w.r.WakeupTime();
  }
}

TEST(ConfigWindow, LayersAndSectionHeader) {
  configWindow c;
  c.frame();
  // Surface behind everything, the section band, the header's separator.
  auto bg = paintsIn(c.ops, c.th->Palette.Surface);
  ASSERT_FALSE(bg.empty());
  // The background is painted before the content, so the first shape in this colour covers the
  // whole window.
  EXPECT_EQ(bg[0].clip, (Rectangle{{0, 0}, {520, 600}}));
  // The band starts one pixel below the header, because the separator takes the row at Anchor.Y.
  bool band = false;
  for (const auto& p : paintsIn(c.ops, c.th->Palette.BgLight))
    band = band || (p.clip.Min.X == 0 && p.clip.Max.X == 520 && p.clip.Min.Y == c.st->AppMenu->Anchor.Y + 1);
  EXPECT_TRUE(band);
  bool sep = false;
  for (const auto& p : paintsIn(c.ops, c.th->Palette.Separator))
    sep = sep || (p.clip == Rectangle{{0, c.st->AppMenu->Anchor.Y}, {520, c.st->AppMenu->Anchor.Y + 1}});
  EXPECT_TRUE(sep);
  // A toast shows at the bottom of the device area.
  c.st->Toast.Show("Device disconnected", false, c.w.now);
  c.frame();
  c.w.advance(3s);
  c.frame();
}

TEST(PencilIcon, BresenhamSquares) {
  ruvo::op::Ops o;
  const Color col{9, 9, 9, 255};
  // A steep line: dx = 1, dy = -3, err = -2. The first step moves only y, the second moves both,
  // the third only y, so x changes once in four points.
  drawIconLine(o, 2, 10, 1, 13, 1, col);
  auto p = paintsIn(view(o), col);
  std::vector<Rectangle> got;
  for (const auto& x : p) got.push_back(x.clip);
  const std::vector<Rectangle> want = {
      {{2, 10}, {3, 11}}, {{2, 11}, {3, 12}}, {{1, 12}, {2, 13}}, {{1, 13}, {2, 14}}};
  EXPECT_EQ(got, want);
  ruvo::op::Ops o2;
  drawIconLine(o2, 10, 2, 12, 4, 2, col);
  auto q = paintsIn(view(o2), col);
  ASSERT_EQ(q.size(), 3u);
  // Round (10, 2) half is 1, so the square runs from 9 to 12 across and from 1 to 4 down.
  EXPECT_EQ(q[0].clip, (Rectangle{{9, 1}, {12, 4}})) << "thickness 2 fills 3 x 3";
}

}  // namespace
}  // namespace kavrin::ui
