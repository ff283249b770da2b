/*
 * Drives Click, Scroll and Drag through a real input router instead of calling them with made-up
 * results. Window lays the gestures into one clip area and hands the frame to the router; tests
 * then queue pointer events and read what Update returns. A gesture has to ask for its events once
 * before it can be tested, so each test begins with a frame, a draining Update and a second frame.
 * Times are plain numbers in the events, and the clock for flings is a field the test moves by
 * hand, so nothing depends on real time.
 */
#include "ruvo/gesture/gesture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ruvo/op/clip/clip.h"

namespace ruvo::gesture {
namespace {

using namespace std::chrono_literals;
using pointer::Source;

pointer::Event pe(pointer::Kind k, float x, float y, int ms = 0, Source src = Source::Mouse,
                  pointer::Buttons b = {}) {
  pointer::Event e;
  e.Kind = k;
  e.Position = {x, y};
  e.Time = std::chrono::milliseconds(ms);
  e.Source = src;
  // A press without stated buttons gets the primary one, since Click and Drag refuse a mouse press
  // that lacks it; other kinds keep what was passed.
  e.Buttons = (k == pointer::Press && b == pointer::Buttons{}) ? pointer::ButtonPrimary : b;
  return e;
}

// A router whose frames hold the given gestures in one 100x100 area.
struct Window {
  input::Router r;
  std::function<void(op::Ops&)> inside;
  op::Ops o;

  // The gestures must be added between Push and Pop so that their tags belong to the area, and the
  // clip must be closed before the router reads the ops.
  void frame() {
    o.Reset();
    auto c = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
    inside(o);
    c.Pop();
    ASSERT_TRUE(r.Frame(o));
  }
  input::Source src() { return input::Source(&r); }
};

// Update gives one event at a time, so this repeats it until the queue is empty; hover and press
// state are up to date only after that.
std::vector<ClickEvent> clicks(Click& c, input::Source s) {
  std::vector<ClickEvent> out;
  while (auto e = c.Update(s)) out.push_back(*e);
  return out;
}

// Writes events as text such as "KindPress1 KindClick1", the number being the click count; a
// cancel carries no count and shows none.
std::string show(const std::vector<ClickEvent>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (!s.empty()) s += ' ';
    s += String(e.Kind);
    if (e.Kind != KindCancel) s += std::to_string(e.NumClicks);
  }
  return s;
}

TEST(Click, Sequences) {
  const auto both = pointer::ButtonPrimary | pointer::ButtonSecondary;
  struct Case {
    const char* name;
    std::vector<pointer::Event> events;
    std::string want;
  };
  // No case queues Enter or Leave: the router derives them from the positions, and x = 500 lies
  // outside the 100x100 area. In the wrapped-clock case, 30 after 4000 gives a negative interval
  // and restarts at 1, then 100 after 30 is 70 ms and counts 2.
  const std::vector<Case> cases = {
      {"presses 199 ms apart double, 200 ms after starts again",
       {pe(pointer::Press, 5, 5, 1000), pe(pointer::Release, 5, 5, 1010), pe(pointer::Press, 5, 5, 1199),
        pe(pointer::Release, 5, 5, 1209), pe(pointer::Press, 5, 5, 1399), pe(pointer::Release, 5, 5, 1400)},
       "KindPress1 KindClick1 KindPress2 KindClick2 KindPress1 KindClick1"},
      {"a press timed before the last (the event clock wrapped) starts again",
       {pe(pointer::Press, 5, 5, 4000), pe(pointer::Release, 5, 5, 4010), pe(pointer::Press, 5, 5, 30),
        pe(pointer::Release, 5, 5, 40), pe(pointer::Press, 5, 5, 100), pe(pointer::Release, 5, 5, 110)},
       "KindPress1 KindClick1 KindPress1 KindClick1 KindPress2 KindClick2"},
      {"two mouse buttons at once make nothing",
       {pe(pointer::Press, 5, 5, 1000, Source::Mouse, both), pe(pointer::Release, 5, 5, 1010)},
       ""},
      {"press, leave, release cancels",
       {pe(pointer::Press, 5, 5, 1000), pe(pointer::Move, 500, 5, 1005), pe(pointer::Release, 500, 5, 1010)},
       "KindPress1 KindCancel"},
      {"press, leave, re-enter, release clicks",
       {pe(pointer::Press, 5, 5, 1000), pe(pointer::Move, 500, 5, 1005), pe(pointer::Move, 5, 5, 1007),
        pe(pointer::Release, 5, 5, 1010)},
       "KindPress1 KindClick1"},
      {"a touch press always counts",
       {pe(pointer::Press, 5, 5, 1000, Source::Touch, both), pe(pointer::Release, 5, 5, 1010, Source::Touch)},
       "KindPress1 KindClick1"},
      {"cancel while not pressed makes nothing", {pointer::Event{.Kind = pointer::Cancel}}, ""},
      {"cancel while pressed",
       {pe(pointer::Press, 5, 5, 1000), pointer::Event{.Kind = pointer::Cancel}},
       "KindPress1 KindCancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own router and Click, because the click count and the time of the last
    // press would otherwise carry over.
    Window w;
    Click click;
    w.inside = [&](op::Ops& o) { click.Add(o); };
    w.frame();
    clicks(click, w.src());  // asks, and takes its initial Cancel
    w.frame();
    for (const auto& e : c.events) w.r.Queue(e);
    EXPECT_EQ(show(clicks(click, w.src())), c.want);
  }
}

TEST(Click, PositionAndHover) {
  Window w;
  Click click;
  w.inside = [&](op::Ops& o) { click.Add(o); };
  w.frame();
  clicks(click, w.src());
  w.frame();
  w.r.Queue(pe(pointer::Move, 5.5f, 6.4f));
  // Hovering makes no click event, yet the call is needed: Hovered changes only while Update reads
  // the queue.
  EXPECT_TRUE(clicks(click, w.src()).empty());
  EXPECT_TRUE(click.Hovered());
  auto press = pe(pointer::Press, 5.5f, 6.4f, 1000);
  press.Modifiers = key::ModShift;
  w.r.Queue(press);
  auto got = clicks(click, w.src());
  ASSERT_EQ(got.size(), 1u);
  // The position is rounded to whole pixels, 5.5 up to 6 and 6.4 down to 6.
  EXPECT_EQ(got[0], (ClickEvent{KindPress, {6, 6}, Source::Mouse, key::ModShift, 1}));
  EXPECT_EQ(String(static_cast<ClickKind>(7)), "ClickKind(7)");
}

// A scroll in one area, with a click beside it so that the pointer has two
// receivers until the scroll grabs it.
struct ScrollWindow {
  Window w;
  Scroll scroll;
  Click click;
  // One pixel per dp, which makes the touch slop exactly 3 pixels in the tests below.
  unit::Metric m{1, 1};
  base::WallTime now = base::WallTime{} + 1000h;

  ScrollWindow() {
    // The closure keeps this pointer and the gestures are their own tags, so a ScrollWindow must
    // stay where it was built.
    w.inside = [this](op::Ops& o) {
      click.Add(o);
      scroll.Add(o);
    };
    w.frame();
    update();
    clicks(click, w.src());
    w.frame();
  }
  // The vertical range is far wider than any distance queued here, so it does not limit the
  // results.
  int update() { return scroll.Update(m, w.src(), now, Vertical, {}, {-100000, 100000}); }
};

TEST(Scroll, WheelFractionsCarry) {
  ScrollWindow s;
  std::vector<int> got;
  for (int i = 0; i < 3; i++) {
    auto e = pe(pointer::Scroll, 5, 5);
    e.Scroll = {0, 0.4f};
    s.w.r.Queue(e);
    got.push_back(s.update());
    s.w.frame();
  }
  // The running sums are 0.4, 0.8 and 1.2, and only the third holds a whole pixel.
  EXPECT_EQ(got, (std::vector<int>{0, 0, 1}));
}

TEST(Scroll, TouchDragGrabsAtTheSlop) {
  ScrollWindow s;
  s.w.r.Queue(pe(pointer::Press, 5, 50, 0, Source::Touch));
  s.w.r.Queue(pe(pointer::Move, 5, 48, 10, Source::Touch));
  EXPECT_EQ(s.update(), 0);  // 2 px: no grab
  EXPECT_EQ(s.scroll.State(), StateDragging);
  s.w.r.Queue(pe(pointer::Move, 5, 47, 20, Source::Touch));
  // The move that reaches the slop was delivered while the pointer was still shared, so it adds
  // nothing itself.
  EXPECT_EQ(s.update(), 0);  // 3 px: the grab is asked for
  // The click lost the pointer.
  auto c = clicks(s.click, s.w.src());
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().Kind, KindCancel);
  // The first grabbed event brings the whole distance from the press.
  s.w.r.Queue(pe(pointer::Move, 5, 46, 30, Source::Touch));
  // The scroll still measures from the press at 50, and 50 - 46 is 4.
  EXPECT_EQ(s.update(), 4);
}

TEST(Scroll, FlingAfterAQuickRelease) {
  ScrollWindow s;
  s.w.r.Queue(pe(pointer::Press, 5, 90, 0, Source::Touch));
  // Five moves of 10 pixels, 10 ms apart: 50 pixels at one pixel per millisecond, far beyond the
  // slop.
  for (int i = 1; i <= 5; i++) s.w.r.Queue(pe(pointer::Move, 5, 90.0f - 10 * i, 10 * i, Source::Touch));
  s.w.r.Queue(pe(pointer::Release, 5, 40, 50, Source::Touch));
  int total = s.update();
  s.w.r.WakeupTime();
  EXPECT_EQ(s.scroll.State(), StateFlinging);
  s.w.frame();
  // The fling's progress depends on the time passed to Update, so the clock has to advance before
  // the next step.
  s.now += 16ms;
  int step = s.update();
  EXPECT_GT(step, 0);  // the fling continues the drag's direction
  EXPECT_GT(total, 0);
  auto [when, ok] = s.w.r.WakeupTime();
  EXPECT_TRUE(ok);  // another frame is asked for
  s.scroll.Stop();
  EXPECT_EQ(s.scroll.State(), StateIdle);
}

TEST(Scroll, ReleaseAtExactlyTheSlopDoesNotFling) {
  struct Case {
    const char* name;
    float travel;  // over three 10 ms steps
    ScrollState want;
  };
  // Three pixels are enough to grab but not to fling, as the release needs a distance above 3. The
  // second case covers 30 pixels in 30 ms.
  const Case cases[] = {
      {"exactly the slop", 3, StateIdle},
      {"beyond the slop and fast", 30, StateFlinging},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollWindow s;
    s.w.r.Queue(pe(pointer::Press, 5, 50, 0, Source::Touch));
    for (int i = 1; i <= 3; i++)
      s.w.r.Queue(pe(pointer::Move, 5, 50 - c.travel * i / 3, 10 * i, Source::Touch));
    s.w.r.Queue(pe(pointer::Release, 5, 50 - c.travel, 30, Source::Touch));
    s.update();
    EXPECT_EQ(s.scroll.State(), c.want);
  }
}

TEST(Drag, AxisAndButtons) {
  Window w;
  Drag drag;
  Click other;
  // The click shares the area so that the drag has a rival for the pointer; the priorities checked
  // at the end depend on that.
  w.inside = [&](op::Ops& o) {
    other.Add(o);
    drag.Add(o);
  };
  unit::Metric m{1, 1};
  w.frame();
  while (drag.Update(m, w.src(), Horizontal)) {
  }
  clicks(other, w.src());
  w.frame();
  // With the secondary button also held, the mouse press is not a plain primary press, and the
  // drag must not start.
  w.r.Queue(pe(pointer::Press, 10, 10, 0, Source::Mouse, pointer::ButtonPrimary | pointer::ButtonSecondary));
  auto d = drag.Update(m, w.src(), Horizontal);
  // The message reads d only when the check fails, which is just when d holds an event.
  EXPECT_FALSE(d) << d->Kind.String() << " " << d->Buttons.String();
  // Ends the refused press, so that the next one begins with no button down.
  w.r.Queue(pe(pointer::Release, 10, 10, 5));
  while (drag.Update(m, w.src(), Horizontal)) {
  }
  w.frame();
  auto press = pe(pointer::Press, 10, 10, 10);
  press.Pressure = 0.7f;
  w.r.Queue(press);
  w.r.Queue(pe(pointer::Move, 12, 30, 20));
  w.r.Queue(pe(pointer::Move, 40, 35, 30));
  w.r.Queue(pe(pointer::Move, 41, 35, 40));
  std::vector<pointer::Event> got;
  while (auto e = drag.Update(m, w.src(), Horizontal)) got.push_back(*e);
  // The press and three moves; no release is queued, so the drag is still under way here.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Pressure, 0.7f);
  // A horizontal drag holds Y at the press position although the moves went to 30 and 35.
  for (const auto& e : got) EXPECT_EQ(e.Position.Y, 10);
  EXPECT_EQ(got[2].Position.X, 40);
  // Within the slop the pointer is shared; past it the drag took it.
  EXPECT_EQ(got[1].Priority, pointer::Priority::Shared);
  // The move to 40 is 30 pixels from the press and triggers the grab, but it had already been
  // delivered as shared; only the next move shows the new priority.
  EXPECT_EQ(got[2].Priority, pointer::Priority::Shared);
  EXPECT_EQ(got[3].Priority, pointer::Priority::Grabbed);
}

}  // namespace
}  // namespace ruvo::gesture
