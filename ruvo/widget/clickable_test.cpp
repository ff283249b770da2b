/*
 * Tests Clickable and Bool by queueing pointer and key input on a test window and then laying out
 * frames, which is when the widgets read that input. ClickWindow::frame asks for a click before it
 * calls Layout, and that order matters because Layout drops the clicks nobody read. The table
 * tests run the steps of each case on a fresh window and compare the presses or clicks recorded
 * with the wanted ones. The other tests cover hovering, click counts, focus, the ops that Layout
 * adds, and the refusal of an empty tag.
 */
#include "ruvo/widget/clickable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"

namespace ruvo::widget {
namespace {

using namespace std::chrono_literals;
using testing::Window;

// The content is 100 by 50 at the origin, so a point such as (10, 10) hits it while (200, 200) and
// (300, 200) miss it.
const auto box = [](layout::Context) { return layout::Dimensions{{100, 50}}; };

// One Clickable in a window, asked once per frame the way owners ask.
struct ClickWindow {
  Window w;
  Clickable c;
  std::vector<Click> clicks;

  // The area is laid out before the first step runs, so the input that a test queues finds it
  // registered.
  ClickWindow() {
    frame();
    frame();
  }
  void frame() {
    w.frame([&](layout::Context g) {
      // A single update takes at most one click, so clicks grows by no more than one per frame.
      if (auto k = c.update(&c, g)) clicks.push_back(*k);
      return c.Layout(g, box);
    });
  }
  // Gives the clickable key focus.
  void focus(event::Tag t) {
    // The command is executed inside a frame, and the plain frame after it lets update see the new
    // focus. A click that arrives in the focusing frame itself is not recorded.
    w.frame([&](layout::Context g) {
      g.Source.Execute(key::FocusCmd{t});
      return c.Layout(g, box);
    });
    frame();
  }
};

TEST(Clickable, PressHistories) {
  // Expected times are offsets from the clock of a fresh Window. They hold only while each Window
  // starts at the same time, which the assertion in the loop checks.
  const base::WallTime t0 = Window{}.now;
  auto at = [&](base::Duration d) { return t0 + d; };
  struct Case {
    const char* name;
    std::function<void(ClickWindow&)> steps;
    std::vector<Press> history;
    int clicks;
  };
  const std::vector<Case> cases = {
      {"a click ends its press",
       [](ClickWindow& cw) {
         cw.w.press(10, 20);
         cw.frame();
         cw.w.advance(50ms);
         cw.w.release(10, 20);
         cw.frame();
       },
       {{{10, 20}, at(0ms), at(50ms), false}},
       1},
      {"a held press has no end",
       [](ClickWindow& cw) {
         cw.w.press(30, 5);
         cw.frame();
         // Five seconds is well past kPressLinger, but the linger counts from the end of a press,
         // and a held one has a zero End.
         cw.w.advance(5s);
         cw.frame();
       },
       {{{30, 5}, at(0ms), {}, false}},
       0},
      {"a cancel ends and marks the press",
       [](ClickWindow& cw) {
         cw.w.press(30, 5);
         cw.frame();
         cw.w.advance(100ms);
         cw.w.cancel();
         cw.frame();
       },
       {{{30, 5}, at(0ms), at(100ms), true}},
       0},
      {"a release outside cancels",
       [](ClickWindow& cw) {
         cw.w.press(30, 5);
         cw.frame();
         cw.w.advance(100ms);
         // The pointer leaves the 100 by 50 box before the release, so the press ends at 100 ms
         // marked as cancelled and gives no click.
         cw.w.move(300, 200);
         cw.w.release(300, 200);
         cw.frame();
       },
       {{{30, 5}, at(0ms), at(100ms), true}},
       0},
      {"a press is dropped 1 s after it ended, not before",
       [](ClickWindow& cw) {
         cw.w.press(1, 1);
         cw.w.release(1, 1);
         cw.frame();
         cw.w.advance(300ms);
         cw.w.press(2, 2);
         cw.w.release(2, 2);
         cw.frame();
         // The first press ended at 0 ms and the second at 300 ms. The clock now stands at 999 ms,
         // so both stay; one more millisecond makes the first exactly 1 s old and drops it, while
         // the second is only 700 ms old.
         cw.w.advance(699ms);
         cw.frame();
         EXPECT_EQ(cw.c.History().size(), 2u) << "999 ms after the first ended";
         cw.w.advance(1ms);
         cw.frame();
       },
       {{{2, 2}, at(300ms), at(300ms), false}},
       2},
      {"the history is bounded",
       [](ClickWindow& cw) {
         // The 40 presses span less than 400 ms, so none expires and only the cap removes any.
         // With 16 kept, the oldest left is number 40 - 16 = 24, at x = 24.
         for (int i = 0; i < 40; i++) {
           cw.w.advance(10ms);
           cw.w.press(static_cast<float>(i), 0);
           cw.w.release(static_cast<float>(i), 0);
           cw.frame();
         }
         EXPECT_EQ(cw.c.History().size(), kMaxPresses);
         EXPECT_EQ(cw.c.History().front().Position, image::Pt(40 - static_cast<int>(kMaxPresses), 0));
         // One second after the last release each kept press has lingered long enough, so the
         // history ends empty.
         cw.w.advance(1s);
         cw.frame();
       },
       {},
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClickWindow cw;
    ASSERT_EQ(cw.w.now, t0);
    c.steps(cw);
    EXPECT_EQ(std::vector<Press>(cw.c.History().begin(), cw.c.History().end()), c.history);
    EXPECT_EQ(static_cast<int>(cw.clicks.size()), c.clicks);
  }
}

TEST(Clickable, HoverAndMultiClicks) {
  ClickWindow cw;
  cw.w.move(10, 10);
  cw.frame();
  EXPECT_TRUE(cw.c.Hovered());
  // This press is queued by hand to carry Shift; the second click, 100 ms later without it, still
  // counts as number 2.
  auto p = cw.w.ptr(pointer::Press, 10, 10);
  p.Modifiers = key::ModShift;
  cw.w.r.Queue(p);
  cw.w.release(10, 10);
  cw.frame();
  cw.w.advance(100ms);
  cw.w.press(10, 10);
  cw.w.release(10, 10);
  cw.frame();
  ASSERT_EQ(cw.clicks.size(), 2u);
  EXPECT_EQ(cw.clicks[0].NumClicks, 1);
  EXPECT_EQ(cw.clicks[1].NumClicks, 2);
  cw.w.move(300, 200);
  cw.frame();
  EXPECT_FALSE(cw.c.Hovered());
}

TEST(Clickable, TwoClicksInOneFrame) {
  ClickWindow cw;
  for (int i = 0; i < 2; i++) {
    cw.w.press(10, 10);
    cw.w.release(10, 10);
  }
  cw.frame();
  EXPECT_EQ(cw.clicks.size(), 1u);  // the other was dropped by Layout
  // A second frame without input shows that the unread click is gone and was not merely delayed.
  cw.frame();
  EXPECT_EQ(cw.clicks.size(), 1u);
}

TEST(Clickable, Keyboard) {
  struct Case {
    const char* name;
    std::function<void(ClickWindow&, Clickable& other)> steps;
    std::vector<Click> want;
  };
  const std::vector<Case> cases = {
      {"space down and up clicks with the release's modifiers",
       [](ClickWindow& cw, Clickable&) {
         cw.w.key(key::NameSpace, key::State::Press);
         // The frame between down and up makes the held key outlive a frame; the Shift that comes
         // only with the release must show up in the click.
         cw.frame();
         cw.w.key(key::NameSpace, key::State::Release, key::ModShift);
         cw.frame();
       },
       {{key::ModShift, 1}}},
      {"return clicks too",
       [](ClickWindow& cw, Clickable&) {
         cw.w.key(key::NameReturn, key::State::Press);
         cw.w.key(key::NameReturn, key::State::Release);
         // Down and up are both waiting when the frame starts, so one update has to work through
         // the two events to return the click.
         cw.frame();
       },
       {{{}, 1}}},
      {"return down, space up: nothing",
       [](ClickWindow& cw, Clickable&) {
         cw.w.key(key::NameReturn, key::State::Press);
         // The key released must be the one that was pressed, so two different activation keys do
         // not add up to a click.
         cw.w.key(key::NameSpace, key::State::Release);
         cw.frame();
       },
       {}},
      {"a release without the press: nothing",
       [](ClickWindow& cw, Clickable&) {
         cw.w.key(key::NameSpace, key::State::Release);
         cw.frame();
       },
       {}},
      {"after a pointer press the focus is hidden: return does nothing",
       [](ClickWindow& cw, Clickable&) {
         cw.w.press(200, 200);  // outside both
         cw.w.release(200, 200);
         cw.frame();
         // Focus itself stays on the clickable; only its indicator is gone, and that alone is
         // enough for Return to be ignored.
         EXPECT_TRUE(input::Source(&cw.w.r).Focused(&cw.c));
         EXPECT_FALSE(input::Source(&cw.w.r).FocusShown(&cw.c));
         cw.w.key(key::NameReturn, key::State::Press);
         cw.w.key(key::NameReturn, key::State::Release);
         cw.frame();
       },
       {}},
      {"the keyboard moving the focus shows it again: return clicks",
       [](ClickWindow& cw, Clickable&) {
         cw.w.press(200, 200);
         cw.w.release(200, 200);
         cw.frame();
         cw.w.r.MoveFocus(key::FocusForward);  // the frame has only this one: it stays
         cw.frame();
         EXPECT_TRUE(input::Source(&cw.w.r).FocusShown(&cw.c));
         cw.w.key(key::NameReturn, key::State::Press);
         cw.w.key(key::NameReturn, key::State::Release);
         cw.frame();
       },
       {{{}, 1}}},
      {"focus lost and regained between down and up: nothing",
       [](ClickWindow& cw, Clickable& other) {
         cw.w.key(key::NameSpace, key::State::Press);
         cw.frame();
         // Losing the focus must forget the held Space, or the release after the focus returns
         // would click without a fresh press.
         cw.focus(&other);
         cw.focus(&cw.c);
         cw.w.key(key::NameSpace, key::State::Release);
         cw.frame();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClickWindow cw;
    Clickable other;
    // The second clickable takes part in every frame so it can take focus.
    cw.w.frame([&](layout::Context g) {
      other.Layout(g, box);
      return cw.c.Layout(g, box);
    });
    // Focus given by this command counts as shown, which the cases that click with Return straight
    // away depend on.
    cw.focus(&cw.c);
    ASSERT_TRUE(input::Source(&cw.w.r).Focused(&cw.c));
    c.steps(cw, other);
    EXPECT_EQ(cw.clicks, c.want);
  }
}

// A pointer-only clickable (a popup's dismiss layer) is passed by Tab, in
// either direction, and still takes the pointer's clicks.
TEST(Clickable, PointerOnlyTakesNoFocus) {
  Window w;
  Clickable layer, a, b;
  layer.SetPointerOnly(true);
  int layerClicks = 0;
  auto frame = [&] {
    w.frame([&](layout::Context g) {
      while (layer.Clicked(g)) layerClicks++;
      // The layer is larger than the boxes and laid out first, so a and b lie over its top left
      // corner.
      layer.Layout(g, [](layout::Context) { return layout::Dimensions{{400, 300}}; });
      a.Layout(g, box);
      return b.Layout(g, box);
    });
  };
  frame();
  frame();
  const input::Source src(&w.r);
  for (auto dir : {key::FocusForward, key::FocusBackward}) {
    // Four moves are more than the two clickables that take focus, so the walk also has to go past
    // the last one without landing on the layer.
    for (int i = 0; i < 4; i++) {
      w.r.MoveFocus(dir);
      frame();
      EXPECT_TRUE(src.Focused(&a) || src.Focused(&b)) << i;
      EXPECT_FALSE(src.Focused(&layer)) << i;
    }
  }
  // This point is inside the 400 by 300 layer but outside both boxes, so the click can only be the
  // layer's.
  w.press(300, 200);
  w.release(300, 200);
  frame();
  EXPECT_EQ(layerClicks, 1);
}

TEST(Clickable, LayoutRegistersItsArea) {
  ClickWindow cw;
  // The view lists the ops of the last frame drawn, so the counts are those of a single Layout
  // call.
  auto v = testing::view(cw.w.ops);
  ASSERT_EQ(v.clips.size(), 1u);
  EXPECT_EQ(v.clips[0].bounds, image::Rect(0, 0, 100, 50));
  EXPECT_EQ(v.enabled, std::vector<bool>{true});
  // The click gesture and the key tag.
  EXPECT_EQ(v.inputs.size(), 2u);
  EXPECT_TRUE(std::find(v.inputs.begin(), v.inputs.end(), event::Tag(&cw.c)) != v.inputs.end());
}

TEST(Bool, Toggles) {
  Window w;
  Bool b;
  bool changed = false;
  auto frame = [&] {
    w.frame([&](layout::Context g) {
      // Update must come before Layout, which would drop the clicks it is to count.
      changed = b.Update(g);
      return b.Layout(g, box);
    });
  };
  frame();
  frame();
  w.press(5, 5);
  w.release(5, 5);
  frame();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(b.Value);
  // A frame without input reports no change and leaves Value as it was.
  frame();
  EXPECT_FALSE(changed);
  EXPECT_EQ(testing::view(w.ops).selected, std::vector<bool>{true});
  // Two clicks in one frame: back where it was, but a change was seen.
  w.advance(1s);
  // Value goes from true to false and back to true, so the result of Update is the only sign that
  // something happened.
  for (int i = 0; i < 2; i++) {
    w.press(5, 5);
    w.release(5, 5);
  }
  frame();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(b.Value);
  EXPECT_EQ(testing::view(w.ops).selected, std::vector<bool>{true});
}

TEST(ClickableDeathTest, EmptyTag) {
  Window w;
  Clickable c;
  // An empty tag could not receive events, so layout ends the program with this message.
  EXPECT_DEATH(c.layout(event::Tag(), w.gtx(), box), "Tag must be non-nil");
}

}  // namespace
}  // namespace ruvo::widget
