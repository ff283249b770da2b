/*
 * Drives a Selectable with raw pointer and key events through an input router and compares the
 * resulting selection, written as caret and other end in runes. A frame handles the events queued
 * before it and then gives the router the new input areas, so the window lays out once before a
 * test sends anything. Points to click come from a second layout of the same text, which has to
 * use the same width and direction as the window. The last test reads the recorded paint
 * operations instead.
 */
#include "ruvo/widget/selectable.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ruvo/io/transfer/transfer.h"
#include "ruvo/widget/testutil_test.h"

namespace ruvo::widget {
namespace {

using testing::builtinShaper;
using testing::context;
using namespace std::chrono_literals;

// A window of 300x300 px holding one Selectable, driven by raw events.
struct Window {
  // Shared, as a window's theme holds it.
  std::shared_ptr<text::Shaper> sh = builtinShaper();
  // Lives as long as the window, because it carries focus, queued events and the last frame's
  // input areas from one frame to the next.
  input::Router r;
  op::Ops o;
  Selectable s;
  layout::Locale locale;
  std::string txt;

  // Without a first frame there would be no input area for the first event to hit.
  explicit Window(std::string t) : txt(std::move(t)) { frame(); }

  void frame() {
    o.Reset();
    auto gtx = context(o, {300, 300});
    gtx.Locale = locale;
    gtx.Source = input::Source(&r);
    s.SetText(txt);
    s.Layout(gtx, *sh, {}, unit::Sp(16), {}, {});
    // A fatal assertion needs a function returning void, which is why the constructor calls this
    // one. A failure leaves frame() but does not stop the test.
    ASSERT_TRUE(r.Frame(o));
  }
  // Where rune offset `runes` sits, from an index laid out the same way.
  f32::Point at(int runes) {
    // Uses txt rather than the Selectable's own text, so after a change of txt the point already
    // belongs to the new text, before a frame has shown it.
    auto p = testing::params(300, locale.Direction);
    auto idx = testing::indexOf(*sh, txt, p);
    auto pos = idx.closestToRune(runes).first;
    // x is in 64ths of a pixel, so 640 means 10 px. Going 2 px up from the position's y puts the
    // point inside its line.
    return {static_cast<float>(pos.x) / 64.f, static_cast<float>(pos.y - 2)};
  }
  void click(f32::Point p, int ms, key::Modifiers mods = {}, pointer::Source src = pointer::Source::Mouse) {
    pointer::Event e;
    e.Kind = pointer::Press;
    e.Source = src;
    e.Buttons = pointer::ButtonPrimary;
    e.Position = p;
    e.Modifiers = mods;
    // The time decides whether clicks count together: the tests leave 1000 ms between single
    // clicks and 50 ms between those of a double or triple click.
    e.Time = std::chrono::milliseconds(ms);
    r.Queue(e);
    e.Kind = pointer::Release;
    e.Buttons = {};
    e.Time += 5ms;
    r.Queue(e);
    frame();
    frame();  // the focus gained by the click arrives
  }
  void key(const key::Name& name, key::Modifiers mods = {}) {
    r.Queue(key::Event{name, mods, key::State::Press});
    r.Queue(key::Event{name, mods, key::State::Release});
    frame();
  }
  std::pair<int, int> sel() const { return s.Selection(); }
};

TEST(Selectable, ClickPlacesTheCaretAndTakesFocus) {
  Window w("hello world");
  EXPECT_FALSE(w.s.Focused());
  w.click(w.at(3), 1000);
  EXPECT_TRUE(w.s.Focused());
  EXPECT_EQ(w.sel(), (std::pair<int, int>{3, 3}));
}

TEST(Selectable, TouchTapPlacesTheCaretButDragDoesNotSelect) {
  Window w("hello world");
  w.click(w.at(4), 1000, {}, pointer::Source::Touch);
  EXPECT_TRUE(w.s.Focused());
  EXPECT_EQ(w.sel(), (std::pair<int, int>{4, 4}));
  pointer::Event e;
  e.Kind = pointer::Press;
  e.Source = pointer::Source::Touch;
  e.Position = w.at(0);
  e.Time = 2000ms;
  w.r.Queue(e);
  // Six moves of 10 px take the finger 60 px along the text, which would select several runes if
  // touch drags did.
  for (int x = 0; x < 60; x += 10) {
    e.Kind = pointer::Move;
    e.Position.X += 10;
    e.Time += 10ms;
    w.r.Queue(e);
  }
  e.Kind = pointer::Release;
  w.r.Queue(e);
  w.frame();
  // Compares the two ends with each other, so the caret may be anywhere as long as no range is
  // selected.
  EXPECT_EQ(w.s.Selection().first, w.s.Selection().second);
}

TEST(Selectable, MouseDragSelects) {
  Window w("hello world");
  pointer::Event e;
  e.Kind = pointer::Press;
  e.Buttons = pointer::ButtonPrimary;
  e.Position = w.at(1);
  e.Time = 1000ms;
  w.r.Queue(e);
  // The press gets a frame of its own, so the drag flag has to last into the frame that brings the
  // moves.
  w.frame();
  const f32::Point to = w.at(8);
  for (int i = 1; i <= 4; i++) {
    e.Kind = pointer::Move;  // the router makes it a drag
    // Four quarter steps end at rune 8. The caret follows the pointer and the pressed rune 1 stays
    // the other end.
    e.Position.X += (to.X - w.at(1).X) / 4;
    e.Time += 10ms;
    w.r.Queue(e);
  }
  e.Kind = pointer::Release;
  e.Buttons = {};
  w.r.Queue(e);
  w.frame();
  EXPECT_EQ(w.sel(), (std::pair<int, int>{8, 1}));
}

TEST(Selectable, WordAndLineClicks) {
  struct Case {
    const char* name;
    int at;
    int clicks;
    std::pair<int, int> want;
  };
  // In the double click text "big" covers runes 6 to 9. In the triple click text the second line
  // covers 6 to 12, with its line feed after 12.
  const Case cases[] = {
      {"double inside a word selects it", 7, 2, {9, 6}},
      {"double at the start of a word after a space selects that word", 6, 2, {9, 6}},
      {"triple selects the line without its line feed", 7, 3, {12, 6}},
      {"triple on the first line", 1, 3, {5, 0}},
  };
  for (const auto& c : cases) {
    Window w("hello big\nsecond line");
    // The name of a case also picks its text, so a triple click case has to keep this prefix.
    if (std::string_view(c.name).starts_with("triple")) {
      w.txt = "hello\nsixsix\nthird";
      w.frame();
    }
    for (int i = 0; i < c.clicks; i++) w.click(w.at(c.at), 1000 + i * 50);
    EXPECT_EQ(w.sel(), c.want) << c.name;
  }
}

TEST(Selectable, ShiftClickExtends) {
  Window w("abcdefghijkl");
  w.click(w.at(4), 1000);
  w.key(key::NameRightArrow, key::ModShift);
  w.key(key::NameRightArrow, key::ModShift);
  EXPECT_EQ(w.sel(), (std::pair<int, int>{6, 4}));
  // Beyond the caret, nearer to the old caret than the other end: extends.
  w.click(w.at(10), 2000, key::ModShift);
  // 10 is 4 runes from the old caret at 6 and 6 runes from the other end at 4, so 4 stays.
  EXPECT_EQ(w.sel(), (std::pair<int, int>{10, 4}));
  // Before the other end, nearer to it than to the old caret: the old caret
  // becomes the other end.
  w.click(w.at(2), 3000, key::ModShift);
  // 2 is 2 runes from the other end at 4 and 8 runes from the old caret at 10, so 10 stays.
  EXPECT_EQ(w.sel(), (std::pair<int, int>{2, 10}));
}

TEST(Selectable, Keys) {
  struct Step {
    key::Name name;
    key::Modifiers mods;
    std::pair<int, int> want;
  };
  const key::Modifiers ctrl = key::ModShortcut, shift = key::ModShift;
  // The steps build on one another, so adding or moving one changes what the later ones give. The
  // lines start at runes 0, 11 and 22 and the text ends at 31, which is where Page Down stops.
  const std::vector<Step> steps = {
      {key::NameRightArrow, {}, {5, 5}},
      {key::NameRightArrow, shift, {6, 5}},
      {key::NameLeftArrow, {}, {5, 5}},
      {key::NameRightArrow, ctrl | shift, {9, 5}},
      {key::NameRightArrow, ctrl, {9, 5}},  // Ctrl alone moves nothing
      {key::NameEnd, {}, {10, 10}},
      {key::NameHome, shift, {0, 10}},
      {key::NameDownArrow, {}, {11, 11}},
      {key::NameRightArrow, {}, {12, 12}},
      {key::NameUpArrow, shift, {1, 12}},
      {key::NameDownArrow, {}, {12, 12}},
      {key::NamePageDown, {}, {31, 31}},
      {key::NamePageUp, shift, {1, 31}},  // the wanted column survives
      {"A", ctrl, {0, 31}},
      {key::NameLeftArrow, ctrl | shift, {0, 31}},
  };
  Window w("0123 5678 \nabcdefghij\nlast line");
  w.click(w.at(4), 1000);
  ASSERT_EQ(w.sel(), (std::pair<int, int>{4, 4}));
  for (size_t i = 0; i < steps.size(); i++) {
    w.key(steps[i].name, steps[i].mods);
    EXPECT_EQ(w.sel(), steps[i].want) << "step " << i << " " << steps[i].name;
  }
}

TEST(Selectable, RightToLeftLocaleArrows) {
  Window w("\u0645\u0631\u062d\u0628\u0627");
  w.locale.Direction = layout::RTL;
  // The constructor laid the text out before the direction was set, so it needs another frame
  // before the click.
  w.frame();
  w.click(w.at(2), 1000);
  ASSERT_EQ(w.sel(), (std::pair<int, int>{2, 2}));
  w.key(key::NameLeftArrow);
  EXPECT_EQ(w.sel(), (std::pair<int, int>{3, 3}));
  w.key(key::NameRightArrow);
  w.key(key::NameRightArrow);
  EXPECT_EQ(w.sel(), (std::pair<int, int>{1, 1}));
}

TEST(Selectable, Copy) {
  Window w("copy this");
  w.click(w.at(5), 1000);
  w.key("C", key::ModShortcut);
  EXPECT_FALSE(w.r.WriteClipboard().has_value()) << "an empty selection copies nothing";
  // Extends from 5 to the end of the line at 9, which selects "this".
  w.key(key::NameEnd, key::ModShift);
  w.key("X", key::ModShortcut);
  auto clip = w.r.WriteClipboard();
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->first, "application/text");
  EXPECT_EQ(clip->second, "this");
  EXPECT_EQ(w.s.Text(), "copy this");
}

TEST(Selectable, SetText) {
  Window w("first");
  w.click(w.at(3), 1000);
  w.txt = "second text";
  w.frame();
  EXPECT_EQ(w.s.Text(), "second text");
  // The caret keeps its rune offset when the text changes; 3 also lies within the new text.
  EXPECT_EQ(w.sel(), (std::pair<int, int>{3, 3}));
  // Keys without focus do nothing.
  Window other("abc");
  other.key(key::NameRightArrow);
  EXPECT_EQ(other.sel(), (std::pair<int, int>{0, 0}));
}

// A window that rebuilds its theme drops the shaper the label last laid out
// with; a click on changed text is handled before Layout hands the new one.
TEST(Selectable, ClickAfterTheShaperWasReplaced) {
  Window w("first");
  w.click(w.at(2), 1000);
  // Releases the window's hold on the old shaper. The next frame sets the new text and handles the
  // click before the view is given the new shaper.
  w.sh = builtinShaper();
  w.txt = "fixed";  // hit within the old text's area
  w.click(w.at(4), 2000);
  EXPECT_EQ(w.sel(), (std::pair<int, int>{4, 4}));
}

}  // namespace
}  // namespace ruvo::widget

#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/opsview_testing.h"

namespace ruvo::widget {
namespace {

// The selection is painted with its material only while focused, over the
// selected glyphs; the text with the text material.
TEST(Selectable, PaintsSelectionWhenFocused) {
  const image::NRGBA ink{10, 20, 30, 255}, mark{200, 100, 0, 255};
  Window w("select me please");
  auto paintFrame = [&] {
    // Repeats Window::frame with real materials, since that one passes empty ones. The materials
    // are recorded after the Reset because they live in the same operation list.
    w.o.Reset();
    auto gtx = context(w.o, {300, 300});
    gtx.Source = input::Source(&w.r);
    auto rec = [&](image::NRGBA c) {
      auto m = op::Record(w.o);
      op::paint::ColorOp{c}.Add(w.o);
      return m.Stop();
    };
    const op::CallOp text = rec(ink), sel = rec(mark);
    w.s.Layout(gtx, *w.sh, {}, unit::Sp(16), text, sel);
    EXPECT_TRUE(w.r.Frame(w.o));
    return testing::view(w.o);
  };
  // There is a selection now but no focus yet, so the next frame must paint the text alone.
  w.s.SetCaret(7, 9);
  auto count = [](const testing::OpsView& v, image::NRGBA c) {
    return std::count_if(v.paints.begin(), v.paints.end(), [&](const auto& p) { return p.color == c; });
  };
  auto v = paintFrame();
  EXPECT_EQ(count(v, mark), 0);
  EXPECT_GT(count(v, ink), 0);
  w.click(w.at(7), 1000);
  // The click that brought the focus also collapsed the selection at 7, so it is set again.
  w.s.SetCaret(7, 9);
  v = paintFrame();
  ASSERT_EQ(count(v, mark), 1);
  const auto& p =
      *std::find_if(v.paints.begin(), v.paints.end(), [&](const auto& q) { return q.color == mark; });
  // The clip is in whole pixels and at() gives fractions of one, hence the tolerance.
  EXPECT_NEAR(p.clip.Min.X, w.at(7).X, 1);
  EXPECT_NEAR(p.clip.Max.X, w.at(9).X, 1);
}

}  // namespace
}  // namespace ruvo::widget
