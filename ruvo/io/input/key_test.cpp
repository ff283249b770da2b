/*
 * Checks how the router moves the keyboard focus between fields and what follows from a move:
 * Focus and Blur events, editor state, soft keyboard and hint requests, scrolling into view, and
 * where text input goes. The tests record areas through a callback, prime a router with it and the
 * widgets' filters, execute commands through a Source, and run the callback again as the next
 * frame. Draining events, or reading the keyboard request or the hint's changed flag, uses up what
 * was pending, so the order of reads is part of what is checked.
 */
#include <gtest/gtest.h>

#include "ruvo/io/input/router_testing.h"

namespace ruvo::input {
namespace {

using namespace testing;

// Focusable fields at the given rectangles, recorded in list order.
struct Fields {
  std::vector<image::Rectangle> rects;
  // Paired with rects by index with no bounds check, so a test may list at most eight rectangles.
  Widget ws[8];

  void record(op::Ops& o) {
    for (size_t i = 0; i < rects.size(); i++) area(o, rects[i], {ws[i].tag()});
  }
  // One filter list per field, in the order of rects, as if each field were a separate widget
  // asking for its own focus events.
  std::vector<std::vector<event::Filter>> asks() {
    std::vector<std::vector<event::Filter>> out;
    for (size_t i = 0; i < rects.size(); i++) out.push_back({key::FocusFilter{ws[i].tag()}});
    return out;
  }
  // The index of the focused field, -1 when none.
  int focused(Router& r) {
    for (size_t i = 0; i < rects.size(); i++) {
      if (Source(&r).Focused(ws[i].tag())) return static_cast<int>(i);
    }
    return -1;
  }
  // Moves the focus from field `from` (-1: none) and reports where it went.
  int move(int from, key::FocusDirection d) {
    // A new router for each move, so neither focus nor pending events carry over from one table
    // case to the next.
    Router r;
    auto rec = [this](op::Ops& o) { record(o); };
    prime(r, rec, asks());
    if (from >= 0) {
      Source(&r).Execute(key::FocusCmd{ws[from].tag()});
      // The focus command is followed by a frame before the move, so the direction is applied to a
      // router that has read the fields again.
      frame(r, rec);
    }
    r.MoveFocus(d);
    return focused(r);
  }
};

TEST(KeyFocus, TabOrderWraps) {
  Fields f{{image::Rect(0, 0, 10, 10), image::Rect(20, 0, 30, 10), image::Rect(40, 0, 50, 10)}};
  struct Case {
    int from;
    key::FocusDirection d;
    int want;
  };
  // With nothing focused, forward enters at the first field and backward at the last. From the
  // ends the order wraps: 2 forward gives 0, and 0 backward gives 2.
  const Case cases[] = {
      {-1, key::FocusForward, 0}, {-1, key::FocusBackward, 2}, {2, key::FocusForward, 0},
      {0, key::FocusBackward, 2}, {0, key::FocusForward, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " dir " << c.d);
    EXPECT_EQ(f.move(c.from, c.d), c.want);
  }
}

TEST(KeyFocus, DirectionalMoves) {
  // Row 0: fields 0 and 1 (recorded right to left); field 2 starts below
  // the first row's bottom by its centre though its top lies above it; row 1
  // holds 2 and 3.
  Fields f{{image::Rect(50, 0, 60, 10), image::Rect(0, 0, 10, 10), image::Rect(0, 8, 10, 30),
            image::Rect(50, 12, 60, 30)}};
  struct Case {
    const char* name;
    int from;
    key::FocusDirection d;
    int want;
  };
  // Field 2 spans y 8 to 30, so its centre at 19 is below the first row's bottom at 10. Down from
  // field 1 (centre x 5) therefore picks field 2 (centre x 5) over field 3 (centre x 55). With no
  // focus the answer is 1, the leftmost field of the top row, not 0, the first one recorded.
  const Case cases[] = {
      {"right within the row follows x", 1, key::FocusRight, 0},
      {"left within the row", 0, key::FocusLeft, 1},
      {"no wrap past the row's end", 0, key::FocusRight, 0},
      {"down picks the nearest centre", 1, key::FocusDown, 2},
      {"down from the right field", 0, key::FocusDown, 3},
      {"up from the second row", 3, key::FocusUp, 0},
      {"nothing focused goes to the first", -1, key::FocusRight, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.move(c.from, c.d), c.want);
  }
}

TEST(KeyFocus, EqualDistancesPreferTheLaterMet) {
  // One field centred above two that lie at equal distances below it.
  Fields f{{image::Rect(20, 0, 30, 10), image::Rect(0, 20, 10, 30), image::Rect(40, 20, 50, 30)}};
  // The start's centre is at x 25 and the candidates' at 5 and 45, both 20 away. Going down the
  // right one wins; going up, in the mirrored layout below, the left one does.
  EXPECT_EQ(f.move(0, key::FocusDown), 2);
  Fields g{{image::Rect(0, 0, 10, 10), image::Rect(40, 0, 50, 10), image::Rect(20, 20, 30, 30)}};
  EXPECT_EQ(g.move(2, key::FocusUp), 0);
}

TEST(KeyFocus, FocusEventsAndContent) {
  Router r;
  Source s(&r);
  Fields f{{image::Rect(0, 0, 10, 10), image::Rect(20, 0, 30, 10)}};
  auto rec = [&](op::Ops& o) { f.record(o); };
  prime(r, rec, f.asks());
  s.Execute(key::FocusCmd{f.ws[0].tag()});
  frame(r, rec);
  // Taking the Focus event here also empties the queue, so the later drain can show that focusing
  // the same tag again adds nothing.
  EXPECT_EQ(kinds(drain(s, key::FocusFilter{f.ws[0].tag()})), (std::vector<std::string>{"Focus"}));
  s.Execute(key::SelectionCmd{f.ws[0].tag(), {1, 3}, {{2, 3}, 4, 5}});
  s.Execute(key::SnippetCmd{f.ws[0].tag(), {{0, 5}, "hello"}});
  s.Execute(key::SnippetCmd{f.ws[1].tag(), {{0, 5}, "other"}});  // not focused: ignored
  EXPECT_EQ(r.EditorState().Selection.Range, (key::Range{1, 3}));
  EXPECT_EQ(r.EditorState().Snippet.Text, "hello");
  // Focusing the focused tag again changes nothing.
  s.Execute(key::FocusCmd{f.ws[0].tag()});
  EXPECT_TRUE(drain(s, key::FocusFilter{f.ws[0].tag()}).empty());
  frame(r, rec);
  s.Execute(key::FocusCmd{f.ws[1].tag()});
  // No frame runs between the command and these drains: both Blur and Focus must be available at
  // once.
  EXPECT_EQ(kinds(drain(s, key::FocusFilter{f.ws[0].tag()})), (std::vector<std::string>{"Blur"}));
  EXPECT_EQ(kinds(drain(s, key::FocusFilter{f.ws[1].tag()})), (std::vector<std::string>{"Focus"}));
  // The selection and snippet belonged to the field that lost the focus, so the state must be back
  // to its default.
  EXPECT_EQ(r.EditorState(), EditorState{});
}

TEST(KeyFocus, SoftKeyboardRequestSurvivesAFocusChange) {
  Router r;
  Source s(&r);
  Fields f{{image::Rect(0, 0, 10, 10), image::Rect(20, 0, 30, 10)}};
  auto rec = [&](op::Ops& o) { f.record(o); };
  prime(r, rec, f.asks());
  // The order matters: the keyboard is requested first, and the focus change after it must not
  // replace the open request with a close.
  s.Execute(key::SoftKeyboardCmd{true});
  s.Execute(key::FocusCmd{f.ws[1].tag()});
  frame(r, rec);
  EXPECT_EQ(r.TextInputState(), TextInputOpen);
  // The first read consumed the request, so a second one reports no change.
  EXPECT_EQ(r.TextInputState(), TextInputKeep);
}

TEST(KeyFocus, VanishedFocusIsDroppedAndTold) {
  Router r;
  Source s(&r);
  Fields f{{image::Rect(0, 0, 10, 10), image::Rect(20, 0, 30, 10)}};
  bool second = true;
  // Captures the flag by reference, so clearing it later drops the second field from the next
  // frame without a new callback.
  auto rec = [&](op::Ops& o) {
    area(o, f.rects[0], {f.ws[0].tag()});
    if (second) area(o, f.rects[1], {f.ws[1].tag()});
  };
  prime(r, rec, f.asks());
  s.Execute(key::FocusCmd{f.ws[1].tag()});
  frame(r, rec);
  drain(s, key::FocusFilter{f.ws[1].tag()});
  // This read clears the close left by the focus move; the one expected at the end can then only
  // come from the field vanishing.
  EXPECT_EQ(r.TextInputState(), TextInputClose);  // focus moved: close stays pending once
  // The focused field is not laid out, but its widget still asks: it hears
  // that it lost the focus, and the soft keyboard is asked to close.
  second = false;
  frame(r, rec);
  EXPECT_FALSE(s.Focused(f.ws[1].tag()));
  EXPECT_EQ(kinds(drain(s, key::FocusFilter{f.ws[1].tag()})), (std::vector<std::string>{"Blur"}));
  EXPECT_EQ(r.TextInputState(), TextInputClose);
}

TEST(KeyFocus, InputHintFollowsTheFocus) {
  Router r;
  Source s(&r);
  Widget a{1};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    key::InputHintOp{a.tag(), key::HintEmail}.Add(o);
  };
  prime(r, rec, {{key::FocusFilter{a.tag()}}});
  // The second value tells whether the hint changed since the last read. The recorded email hint
  // has no effect until its tag is focused.
  EXPECT_EQ(r.TextInputHint(), (std::pair{key::HintAny, false}));
  s.Execute(key::FocusCmd{a.tag()});
  frame(r, rec);
  EXPECT_EQ(r.TextInputHint(), (std::pair{key::HintEmail, true}));
  EXPECT_EQ(r.TextInputHint(), (std::pair{key::HintEmail, false}));
}

TEST(KeyFocus, RevealScrollsTheFocusIntoView) {
  struct Case {
    const char* name;
    image::Rectangle field;
    std::vector<float> wantY;
  };
  // The viewport spans y 0 to 100. A field ending at 130 needs a scroll of 30, and one starting at
  // -20 a scroll of -20. A field from -10 to 120 sticks out at both ends and gets no scroll event
  // at all, rather than one of zero distance.
  const Case cases[] = {
      {"bottom below the viewport", image::Rect(0, 80, 10, 130), {30}},
      {"taller than the viewport", image::Rect(0, -10, 10, 120), {}},
      {"above the viewport", image::Rect(0, -20, 10, 10), {-20}},
      {"inside", image::Rect(0, 10, 10, 20), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    Source s(&r);
    Widget list{1}, field{2};
    auto scrollAsk = pf(list, pointer::Scroll, {}, {-1000, 1000});
    auto rec = [&](op::Ops& o) {
      // The field's area is recorded while this clip is open, which makes the list's area its
      // parent and lets a scroll aimed at the field reach the list.
      auto cl = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
      event::Op(o, list.tag());
      area(o, c.field, {field.tag()});
      cl.Pop();
    };
    prime(r, rec, {{scrollAsk}, {key::FocusFilter{field.tag()}}});
    s.Execute(key::FocusCmd{field.tag()});
    frame(r, rec);
    drain(s, key::FocusFilter{field.tag()});
    r.RevealFocus(image::Rect(0, 0, 100, 100));
    std::vector<float> ys;
    for (const auto& e : drain(s, scrollAsk)) ys.push_back(std::get<pointer::Event>(e).Scroll.Y);
    EXPECT_EQ(ys, c.wantY);
  }
}

}  // namespace
}  // namespace ruvo::input

namespace ruvo::input {
namespace {

using namespace testing;

TEST(KeyFocus, TextInputEventsGoToTheFocus) {
  Router r;
  Source s(&r);
  Fields f{{image::Rect(0, 0, 10, 10), image::Rect(20, 0, 30, 10)}};
  auto rec = [&](op::Ops& o) { f.record(o); };
  prime(r, rec, f.asks());
  // Nothing focused: the events reach nobody.
  r.Queue(key::EditEvent{{0, 0}, "lost"});
  // An event without a receiver must not ask for another frame either.
  EXPECT_FALSE(r.WakeupTime().second);
  s.Execute(key::FocusCmd{f.ws[1].tag()});
  frame(r, rec);
  drain(s, key::FocusFilter{f.ws[1].tag()});
  frame(r, rec);
  // The snippet covers 10 to 20, the range against which the snippet cases below are widened.
  s.Execute(key::SnippetCmd{f.ws[1].tag(), {{10, 20}, "0123456789"}});
  struct Case {
    const char* name;
    event::Event raw;
    event::Event want;
  };
  // A request for 15 to 30 overlaps the held 10 to 20 and grows to 10 to 30. One for 20 to 25 only
  // touches its end, which does not count as overlap.
  const Case cases[] = {
      {"edit", key::EditEvent{{1, 2}, "x"}, key::EditEvent{{1, 2}, "x"}},
      {"selection", key::SelectionEvent{{3, 1}}, key::SelectionEvent{{3, 1}}},
      {"window focus", key::FocusEvent{false}, key::FocusEvent{false}},
      {"snippet overlapping at its start is widened", key::SnippetEvent{{15, 30}},
       key::SnippetEvent{{10, 30}}},
      {"snippet inside is widened both ways", key::SnippetEvent{{12, 14}}, key::SnippetEvent{{10, 20}}},
      {"backwards snippet overlapping", key::SnippetEvent{{25, 19}}, key::SnippetEvent{{10, 20}}},
      {"snippet beside is left alone", key::SnippetEvent{{20, 25}}, key::SnippetEvent{{20, 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.Queue(c.raw);
    EXPECT_TRUE(drain(s, key::FocusFilter{f.ws[0].tag()}).empty());
    auto got = drain(s, key::FocusFilter{f.ws[1].tag()});
    // Asserted rather than expected, because the checks below read got[0].
    ASSERT_EQ(got.size(), 1u);
    // Compares only which event type arrived; the contents of snippet and edit events are compared
    // below.
    EXPECT_EQ(got[0].index(), c.want.index());
    if (const auto* sn = std::get_if<key::SnippetEvent>(&got[0])) {
      EXPECT_EQ(*sn, std::get<key::SnippetEvent>(c.want));
    }
    if (const auto* ed = std::get_if<key::EditEvent>(&got[0])) {
      EXPECT_EQ(*ed, std::get<key::EditEvent>(c.want));
    }
  }
}

}  // namespace
}  // namespace ruvo::input
