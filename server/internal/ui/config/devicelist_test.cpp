/*
 * Checks the device list from two sides: text helpers are called with fixed times and values, and
 * the drawn list is laid out in a test window whose recorded paints are searched by colour, size
 * and stroke. A drawn case fills devs, queues pointer events and calls frame(), which syncs the
 * row states, reads clicks, lays out the list with its tooltip and then renews ops. Assertions on
 * ops therefore describe the last frame drawn, and input queued after it shows no sooner than the
 * next one. Time is set by hand, so nothing here waits.
 */
#include "server/internal/ui/config/devicelist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/texts_testing.h"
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

// A build without a store page draws no code and warns of nothing.
TEST(DownloadCode, NoStorePageNoCodeAndNoWarning) {
  // The capture has to exist before the call, or a warning logged during it would go unseen.
  base::log::Capture logs;
  auto img = downloadQR();
  if (img) GTEST_SKIP() << "this build names a store page";
  EXPECT_FALSE(logs.Has("failed to build download QR code"));
}

TEST(DeviceRows, LatencyText) {
  struct Case {
    uint32_t us;
    const char* want;
  };
  // Microseconds are cut to whole milliseconds, not rounded: 1999 gives 1 ms and 123456 gives 123
  // ms. Below 1000 the cut would give 0, so the text becomes "< 1 ms".
  for (const Case c : {Case{0, "< 1 ms"}, Case{999, "< 1 ms"}, Case{1000, "1 ms"}, Case{1999, "1 ms"},
                       Case{2000, "2 ms"}, Case{123456, "123 ms"}}) {
    EXPECT_EQ(FormatLatency(c.us), c.want) << c.us;
  }
}

TEST(DeviceRows, InfoByConnectionState) {
  // A zero time reads as never connected, so now is put 1000 hours past it to keep now - 30s and
  // now - 2h real times.
  const base::WallTime now = base::WallTime{} + 1000h;
  ConfigDevice d{"id", "Pad", true, now - 30s, 0, 3, true, true};
  DeviceRowInfo on = BuildRowInfo(now, d);
  EXPECT_EQ(on.Subtitle, "Connected");
  EXPECT_EQ(on.Latency, "< 1 ms") << "a connected device with latency 0 still has its badge";
  EXPECT_EQ(on.InputMode, 3);
  EXPECT_TRUE(on.ViaUSB);
  EXPECT_TRUE(on.NeedsRepair);
  EXPECT_TRUE(on.Online);

  d.Connected = false;
  // Latency, input mode and USB all still hold values here, so the blanks below prove that the
  // connection state hides them.
  d.LatencyUS = 5000;
  DeviceRowInfo off = BuildRowInfo(now, d);
  EXPECT_EQ(off.Subtitle, "Last seen Just now");
  EXPECT_EQ(off.Latency, "");
  EXPECT_EQ(off.InputMode, 0);
  EXPECT_FALSE(off.ViaUSB);
  EXPECT_FALSE(off.Online);
  d.LastSeen = now - 2h;
  EXPECT_EQ(BuildRowInfo(now, d).Subtitle, "Last seen 2 hours ago");
  d.LastSeen = {};
  EXPECT_EQ(BuildRowInfo(now, d).Subtitle, "Never connected");
}

std::vector<ConfigDevice> devices(std::initializer_list<const char*> ids) {
  std::vector<ConfigDevice> out;
  for (const char* id : ids) out.push_back({id, std::string("name ") + id});
  return out;
}

TEST(DeviceRows, StatesFollowTheirDevice) {
  DeviceListState st;
  st.SyncRows(devices({"a", "b", "c"}));
  ASSERT_EQ(st.Rows.size(), 3u);
  // Rows are held by pointer, so a state keeps its address while the vector around it is
  // reordered; comparing addresses shows whose state sits where.
  DeviceRowState* a = st.Rows[0].get();
  DeviceRowState* c = st.Rows[2].get();
  const auto* storage = st.Rows.data();
  st.SyncRows(devices({"a", "b", "c"}));
  EXPECT_EQ(st.Rows.data(), storage) << "the same devices change nothing";
  // b leaves, new comes in, and a and c trade places. The two that stay must keep their own state
  // objects, or click state would pass from one device to another.
  st.SyncRows(devices({"c", "new", "a"}));
  ASSERT_EQ(st.Rows.size(), 3u);
  EXPECT_EQ(st.Rows[0].get(), c);
  EXPECT_EQ(st.Rows[2].get(), a);
  EXPECT_EQ(st.Rows[1]->DeviceID, "new");
  st.SyncRows({});
  EXPECT_TRUE(st.Rows.empty());
}

// A device list 400 x 300 whose rows' clicks are read each frame.
struct listWindow {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  Window w;
  DeviceListState st;
  TooltipState tip;
  std::vector<ConfigDevice> devs;
  std::vector<bool> clicked;
  bool addClicked = false;
  OpsView ops;

  void frame() {
    // The style gets devs and st side by side, so the rows must match devs before anything is laid
    // out.
    st.SyncRows(devs);
    w.frame([&](ruvo::layout::Context g) {
      clicked.clear();
      // Read before Layout, so a row click that this frame's layout takes in appears in clicked
      // one frame later.
      for (auto& r : st.Rows) clicked.push_back(r->ActionClick.Update(g));
      addClicked = st.AddClick.Clicked(g);
      tip.BeginFrame();
      g.Constraints.Min = g.Constraints.Max;
      // The 50 is the list's offset down the window, although it is laid out at 0 here. It is
      // added to the tooltip's anchor: a badge hovered at y = 30 anchors at 80.
      auto d = DeviceListStyle{th.get(), &st, devs, &tip, 50}.Layout(g);
      // Laid out last, so the tip is painted over the rows and not under them.
      TooltipStyle{th.get(), &tip, g.Now}.Layout(g);
      return d;
    });
    ops = view(w.ops);
  }
  void queue(pointer::Kind k, Point p, pointer::Buttons b = {}, pointer::Source s = pointer::Source::Mouse) {
    pointer::Event e = w.ptr(k, static_cast<float>(p.X), static_cast<float>(p.Y));
    e.Buttons = b;
    e.Source = s;
    w.r.Queue(e);
  }
};

TEST(DeviceRows, ClicksThatOpenTheMenu) {
  struct Case {
    const char* name;
    pointer::Buttons buttons;
    pointer::Source source;
    Point releaseAt;
    bool want;
  };
  // The first point lies on the single row; the second is still inside the 300 px high window but
  // below that row.
  const Point row{200, 30}, away{200, 290};
  for (const Case c : {
           Case{"left", pointer::ButtonPrimary, pointer::Source::Mouse, row, true},
           Case{"right", pointer::ButtonSecondary, pointer::Source::Mouse, row, true},
           Case{"left and right", pointer::ButtonPrimary | pointer::ButtonSecondary, pointer::Source::Mouse,
                row, false},
           Case{"released elsewhere", pointer::ButtonPrimary, pointer::Source::Mouse, away, false},
           Case{"tap", pointer::ButtonPrimary, pointer::Source::Touch, row, true},
       }) {
    listWindow l;
    l.devs = devices({"a"});
    l.frame();
    // A mouse is over the row before its button goes down; a finger sends nothing until it
    // touches, so the tap starts with the press.
    if (c.source == pointer::Source::Mouse) {
      l.queue(pointer::Move, row);
      l.frame();
    }
    l.queue(pointer::Press, row, c.buttons, c.source);
    // The drag is reported with the button still held, while the release after it carries no
    // buttons.
    if (c.releaseAt != row) l.queue(pointer::Move, c.releaseAt, c.buttons, c.source);
    l.queue(pointer::Release, c.releaseAt, {}, c.source);
    // Layout drains the events; the next update reads the click.
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      l.frame();
      for (bool b : l.clicked) any = any || b;
    }
    EXPECT_EQ(any, c.want) << c.name;
  }
}

TEST(DeviceRows, SeparatorsOnlyBetweenRows) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    listWindow l;
    for (size_t i = 0; i < n; ++i) l.devs.push_back({std::to_string(i), "Dev"});
    l.frame();
    size_t seps = 0;
    for (const auto& p : paintsIn(l.ops, l.th->Palette.Separator))
      if (p.clip.Dy() == 1) {
        ++seps;
        EXPECT_EQ(p.clip.Min.X, 20);
        EXPECT_GT(p.clip.Dx(), 300);
      }
    // One device must give no line at all: n - 1 is 0, 1 and 2 for the three sizes.
    EXPECT_EQ(seps, n - 1) << n;
  }
}

TEST(DeviceRows, LongNameKeepsTheRowOneLineHigh) {
  // One name runs left to right and the other right to left, so the cut is tried in both
  // directions.
  for (const char* name : {"Pixel 8 Pro of the family in the living room next to the television set",
                           "هاتف العائلة في غرفة المعيشة بجانب جهاز التلفزيون الكبير"}) {
    listWindow l;
    l.devs = {{"a", "Dev"}, {"b", name}, {"c", "Dev"}};
    l.frame();
    std::vector<int> ys;
    // The list starts at 0, so ys[0] is also the first row's height. With rows of 60 px the
    // separators would sit at 60 and 121, and 121 - 60 - 1 is 60 again.
    for (const auto& p : paintsIn(l.ops, l.th->Palette.Separator))
      if (p.clip.Dy() == 1) ys.push_back(p.clip.Min.Y);
    ASSERT_EQ(ys.size(), 2u) << name;
    // The second row lies between the two 1 px separators.
    EXPECT_EQ(ys[1] - ys[0] - 1, ys[0]) << name;
  }
}

TEST(DeviceRows, RepairBadgeAndItsTip) {
  listWindow l;
  l.devs = {{"a", std::string(80, 'N'), false, {}, 0, 0, false, true}};
  l.frame();
  // The warning badge is drawn inside the row even beside a long name.
  std::optional<Rectangle> badge;
  for (const auto& p : paintsIn(l.ops, ColorWarning))
    if (p.stroke > 0) badge = p.clip;
  ASSERT_TRUE(badge);
  EXPECT_LT(badge->Max.X, 400);
  const Point at = {(badge->Min.X + badge->Max.X) / 2, (badge->Min.Y + badge->Max.Y) / 2};
  l.queue(pointer::Move, at);
  l.frame();
  l.frame();
  EXPECT_EQ(l.tip.text(), kRepairTip);
  EXPECT_EQ(l.tip.anchor(), (Point{at.X, at.Y + 50})) << "in window coordinates";
  // Text and anchor are set at once but showing waits: the tip is hidden at first and visible 400
  // ms on. No frame is drawn in between, as Visible judges by the time passed to it.
  EXPECT_FALSE(l.tip.Visible(l.w.now));
  l.w.advance(400ms);
  EXPECT_TRUE(l.tip.Visible(l.w.now));
}

TEST(DeviceRows, OnlineRowShowsModeUSBAndLatency) {
  listWindow l;
  l.devs = {{"a", "Pad", true, {}, 4200, 3, true, false}};
  l.frame();
  EXPECT_EQ(paintsIn(l.ops, l.th->Palette.Online).size(), 1u) << "the status dot";
  // The USB badge, the mode icon and the latency text in TextSecondary.
  size_t strokes = 0;
  for (const auto& p : paintsIn(l.ops, l.th->Palette.TextSecondary))
    if (p.stroke > 0) ++strokes;
  EXPECT_GE(strokes, 2u);
  // Mode 3 and USB stay set in the device, so it is the lost connection that must clear the icons.
  l.devs[0].Connected = false;
  l.frame();
  EXPECT_TRUE(paintsIn(l.ops, l.th->Palette.Online).empty());
  strokes = 0;
  for (const auto& p : paintsIn(l.ops, l.th->Palette.TextSecondary))
    if (p.stroke > 0) ++strokes;
  EXPECT_EQ(strokes, 0u) << "no USB badge and no mode icon while disconnected";
}

// On a hovered row, whose band is BgLight like the badge, the latency badge
// stands out on the surface's colour instead of melting into the band.
TEST(DeviceRows, LatencyBadgeStandsOutOnAHoveredRow) {
  listWindow l;
  l.devs = {{"a", "Pad", true, {}, 4200, 3, true, false}};
  l.frame();
  auto badges = [&](Color c) {
    int n = 0;
    // The hover band shares the badge's colour, so size tells them apart: narrower than 100 px and
    // lower than 40 counts as a badge. The comparison adds 0 or 1.
    for (const auto& p : fillsIn(l.ops, c)) n += p.clip.Dx() < 100 && p.clip.Dy() < 40;
    return n;
  };
  EXPECT_EQ(badges(l.th->Palette.BgLight), 1) << "the idle badge";
  l.queue(pointer::Move, {200, 30});
  l.frame();
  l.frame();
  EXPECT_EQ(badges(l.th->Palette.BgLight), 0) << "a badge in the hover band's colour";
  EXPECT_EQ(badges(l.th->Palette.Surface), 1);
}

// "Last seen …" moves on by itself: each frame asks for the next one at the
// moment the text changes, not sooner, and the frame then shows the new
// text. Rows whose text cannot change ask for nothing.
TEST(DeviceRows, LastSeenMovesOnByItself) {
  base::FakeClock clock;
  const base::WallTime seen = clock.Now();
  listWindow l;
  l.devs = {{"a", "Pad", false, seen}};
  auto subtitle = [&] {
    for (const std::string& t : testing::textsOf(l.w.ops))
      if (t.starts_with("Last seen ")) return t;
    return std::string("none");
  };
  struct Step {
    base::Duration at;  // since last seen, when the frame is drawn
    const char* text;
    base::Duration next;  // since last seen, when the next frame is due
  };
  // Months count 30 days and years 360. At 330 days the text is 11 months, and the next change, at
  // 360 days, goes to 1 year and not to 12 months.
  const std::vector<Step> steps = {
      {0s, "Last seen Just now", 1min},
      {1min, "Last seen 1 min ago", 2min},
      {2min, "Last seen 2 min ago", 3min},
      {59min, "Last seen 59 min ago", 1h},
      {1h, "Last seen 1 hour ago", 2h},
      {23h, "Last seen 23 hours ago", 24h},
      {24h, "Last seen 1 day ago", 48h},
      {29 * 24h, "Last seen 29 days ago", 30 * 24h},
      {30 * 24h, "Last seen 1 month ago", 60 * 24h},
      {330 * 24h, "Last seen 11 months ago", 360 * 24h},
      {360 * 24h, "Last seen 1 year ago", 720 * 24h},
  };
  for (const Step& s : steps) {
    clock.Advance(seen + s.at - clock.Now());
    // The window keeps its own time, which has to be set for the frame to follow the clock.
    l.w.now = clock.Now();
    l.frame();
    EXPECT_EQ(subtitle(), s.text);
    const auto [due, wanted] = l.w.r.WakeupTime();
    EXPECT_TRUE(wanted) << s.text;
    EXPECT_EQ(due, seen + s.next) << s.text;
  }
  // Halfway through a minute the next frame is still due at its end.
  clock.SetWall(seen + 90s);
  l.w.now = clock.Now();
  l.frame();
  EXPECT_EQ(subtitle(), "Last seen 1 min ago");
  // Due 30 s after this frame, not a full minute after it.
  EXPECT_EQ(l.w.r.WakeupTime().first, seen + 2min);

  // A clock set back before the last-seen time shows "Just now" until a
  // minute after it.
  clock.SetWall(seen - 5min);
  l.w.now = clock.Now();
  l.frame();
  EXPECT_EQ(subtitle(), "Last seen Just now");
  // The due time counts from the last-seen time, so the next frame is 6 minutes away: 5 to reach
  // seen and 1 more.
  EXPECT_EQ(l.w.r.WakeupTime().first, seen + 1min);

  // A connected device and one with no last-seen time show no age. A new window for each keeps the
  // earlier wakeup request out of the check.
  for (const ConfigDevice& d : {ConfigDevice{"b", "Live", true, seen}, ConfigDevice{"c", "New", false, {}}}) {
    listWindow q;
    q.devs = {d};
    q.w.now = clock.Now();
    q.frame();
    EXPECT_FALSE(q.w.r.WakeupTime().second) << d.Name << ": its text never changes by itself";
  }
}

TEST(DeviceList, EmptyStateOffersAddDevice) {
  listWindow l;
  l.frame();
  // The phone glyph and the Add Device button.
  EXPECT_FALSE(paintsIn(l.ops, l.th->Palette.TextTertiary).empty());
  auto buttons = paintsIn(l.ops, l.th->Palette.Primary);
  ASSERT_FALSE(buttons.empty());
  const Rectangle b = buttons.back().clip;
  EXPECT_NEAR((b.Min.X + b.Max.X) / 2, 200, 1) << "centred";
  l.w.press((b.Min.X + b.Max.X) / 2.f, (b.Min.Y + b.Max.Y) / 2.f);
  l.w.release((b.Min.X + b.Max.X) / 2.f, (b.Min.Y + b.Max.Y) / 2.f);
  l.frame();
  EXPECT_TRUE(l.addClicked);
}

TEST(PhoneIcon, Geometry) {
  ruvo::op::Ops o;
  ruvo::layout::Context g;
  g.Constraints = {{}, {500, 500}};
  g.Metric = {1, 1};
  g.Ops = &o;
  const Color c{1, 2, 3, 255};
  EXPECT_EQ(layoutPhoneIcon(g, 64, c).Size, (Point{64, 64}));
  auto p = paintsIn(view(o), c);
  ASSERT_EQ(p.size(), 6u);
  // At 64 px every length is its grid value: L 18, R 46, T 4, B 56, r 6, w 2.
  EXPECT_EQ(p[0].clip, (Rectangle{{18, 4}, {46, 12}}));
  EXPECT_EQ(p[1].clip, (Rectangle{{18, 48}, {46, 56}}));
  // The sides stop where the corners begin: 4 + 6 = 10 down to 56 - 6 = 50, and 2 px wide. The
  // caps above and below are r + w = 8 px high.
  EXPECT_EQ(p[2].clip, (Rectangle{{18, 10}, {20, 50}}));
  EXPECT_EQ(p[3].clip, (Rectangle{{44, 10}, {46, 50}}));
  // The last two shapes are centred on x = 32, the middle between 18 and 46.
  EXPECT_EQ(p[4].clip, (Rectangle{{30, 49}, {34, 53}}));
  EXPECT_EQ(p[5].clip, (Rectangle{{28, 8}, {36, 9}}));
}

}  // namespace
}  // namespace kavrin::ui
