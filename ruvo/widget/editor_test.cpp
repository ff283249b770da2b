#include "ruvo/widget/editor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "base/text.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/widget/testutil_test.h"

namespace ruvo::widget {

struct editorTestPeer {
  static bool showCaret(const Editor& e) { return e.showCaret_; }
  static size_t history(const Editor& e) { return e.history_.size(); }
  static void limitHistory(Editor& e, size_t bytes) { e.historyLimit_ = bytes; }
  static void limitHistoryRecords(Editor& e, size_t n) { e.historyRecordLimit_ = n; }
  static image::Point scrollOff(const Editor& e) { return e.text_.ScrollOff(); }
};

namespace {

using testing::builtinShaper;
using testing::context;
using namespace std::chrono_literals;

std::string show(const std::vector<EditorEvent>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (!s.empty()) s += ' ';
    if (std::holds_alternative<ChangeEvent>(e)) s += "change";
    if (std::holds_alternative<SelectEvent>(e)) s += "select";
    if (const auto* se = std::get_if<SubmitEvent>(&e)) s += "submit(" + se->Text + ")";
  }
  return s;
}

// A window of 300x200 px holding one editor with the key focus, driven by
// raw events. Events are drained before each Layout.
struct Field {
  // Shared, as a window's theme holds it.
  std::shared_ptr<text::Shaper> sh = builtinShaper();
  input::Router r;
  op::Ops o;
  Editor e;
  layout::Locale locale;
  base::WallTime now = base::WallTime{} + 1000s;
  std::vector<EditorEvent> events;

  // A fresh op list and the frame's context.
  layout::Context gtx() {
    o.Reset();
    auto g = context(o, {300, 200});
    g.Locale = locale;
    g.Now = now;
    g.Source = input::Source(&r);
    return g;
  }
  void frame() {
    auto gtx = this->gtx();
    while (auto ev = e.Update(gtx)) events.push_back(*ev);
    e.Layout(gtx, *sh, {}, unit::Sp(16), {}, {});
    ASSERT_TRUE(r.Frame(o));
  }
  void focus() {
    frame();
    pointer::Event p;
    p.Kind = pointer::Press;
    p.Buttons = pointer::ButtonPrimary;
    p.Position = {0, 5};  // an empty editor is one caret wide
    p.Time = 1000ms;
    r.Queue(p);
    p.Kind = pointer::Release;
    p.Buttons = {};
    r.Queue(p);
    frame();
    frame();
    events.clear();
  }
  // A key press and release, then a frame.
  void key(const key::Name& name, key::Modifiers mods = {}) {
    r.Queue(key::Event{name, mods, key::State::Press});
    r.Queue(key::Event{name, mods, key::State::Release});
    frame();
  }
  // Text from the platform, replacing the selection.
  // Text from the platform as its input method sends it: the edit, then the
  // caret after the new text.
  void type(std::string_view s) {
    auto [a, b] = e.Selection();
    r.Queue(key::EditEvent{{a, b}, std::string(s)});
    const int caret = std::min(a, b) + static_cast<int>(base::RuneCount(s));
    r.Queue(key::SelectionEvent{{caret, caret}});
    frame();
  }
  void paste(std::string_view s) {
    key("V", key::ModShortcut);
    ASSERT_TRUE(r.ClipboardRequested());
    std::string data(s);
    r.Queue(transfer::DataEvent{clipboard::kTextMime, [data] { return transfer::StringReader(data); }});
    frame();
  }
  std::string take() {
    std::string s = show(events);
    events.clear();
    return s;
  }
};

TEST(Editor, TypingAndEvents) {
  Field f;
  f.focus();
  f.type("hello");
  EXPECT_EQ(f.e.Text(), "hello");
  EXPECT_EQ(f.take(), "change select");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{5, 5}));
  f.key(key::NameDeleteBackward);
  EXPECT_EQ(f.e.Text(), "hell");
  EXPECT_EQ(f.take(), "change select");
  f.key(key::NameLeftArrow);
  EXPECT_EQ(f.take(), "select");
  f.key(key::NameDeleteForward);
  EXPECT_EQ(f.e.Text(), "hel");
  EXPECT_EQ(f.take(), "change");
  // A program's change is reported too, once.
  f.e.SetText("xyz");
  f.frame();
  EXPECT_EQ(f.take(), "change");
}

// A window that rebuilds its theme drops the shaper the editor last laid out
// with; the input of that frame is handled before Layout hands the new one.
TEST(Editor, InputAfterTheShaperWasReplaced) {
  Field f;
  f.focus();
  f.type("abcd");
  f.key(key::NameLeftArrow);
  f.sh = builtinShaper();
  f.key("X", key::ModShortcut | key::ModShift);  // not a command: nothing happens
  f.key(key::NameLeftArrow);
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{2, 2}));
  f.sh = builtinShaper();
  f.type("x");
  EXPECT_EQ(f.e.Text(), "abxcd");
  f.sh = builtinShaper();
  f.paste("yz");
  EXPECT_EQ(f.e.Text(), "abxyzcd");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{5, 5}));
}

// Each run of bytes that are not UTF-8 is one U+FFFD, in the text, the caret
// and the undo history alike.
TEST(Editor, InvalidUTF8IsOneReplacementPerRun) {
  struct Case {
    std::string in;
    std::string text;
    int caret;
  };
  const Case cases[] = {
      {"\xFF\xFE", "ab\uFFFDcd", 3},
      {"x\xC3", "abx\uFFFDcd", 4},
      {"\xED\xA0\x80y", "ab\uFFFDy" "cd", 4},
      {"\xE2\x82", "ab\uFFFDcd", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    Field f;
    f.focus();
    f.type("abcd");
    f.e.SetCaret(2, 2);
    f.paste(c.in);
    EXPECT_EQ(f.e.Text(), c.text);
    EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{c.caret, c.caret}));
    f.key("Z", key::ModShortcut);
    EXPECT_EQ(f.e.Text(), "abcd");
    f.key("Z", key::ModShortcut | key::ModShift);
    EXPECT_EQ(f.e.Text(), c.text);
    f.e.SetCaret(0, 0);
    EXPECT_EQ(f.e.Insert("\x80\x80!"), 2);
    EXPECT_EQ(f.e.Len(), static_cast<int>(base::RuneCount(c.text)) + 2);
    EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{2, 2}));
  }
}

TEST(Editor, KeyTable) {
  struct Step {
    key::Name name;
    key::Modifiers mods;
    std::string text;
    std::pair<int, int> sel;
  };
  const key::Modifiers ctrl = key::ModShortcut, shift = key::ModShift;
  const std::string t = "one two\nthree four";
  const std::vector<Step> steps = {
      {key::NameLeftArrow, ctrl, t, {9, 9}},  // Ctrl with an arrow does nothing
      {key::NameRightArrow, ctrl, t, {9, 9}},
      {key::NameDeleteBackward, ctrl, t, {9, 9}},
      {key::NameDeleteForward, ctrl, t, {9, 9}},
      {key::NameHome, {}, t, {8, 8}},
      {key::NameEnd, shift, t, {18, 8}},
      {key::NameHome, ctrl, t, {0, 0}},
      {key::NameEnd, ctrl | shift, t, {18, 0}},
      {key::NameRightArrow, {}, t, {18, 0}},           // at the end Right is not taken
      {key::NameLeftArrow, ctrl | shift, t, {18, 0}},  // no word moves in the editor
      {key::NameUpArrow, {}, t, {7, 7}},
      {key::NameDeleteBackward, {}, "one tw\nthree four", {6, 6}},
      {key::NameRightArrow, shift, "one tw\nthree four", {7, 6}},
      {key::NameDeleteBackward, {}, "one twthree four", {6, 6}},
      {key::NameReturn, {}, "one tw\nthree four", {7, 7}},
      {"A", ctrl, "one tw\nthree four", {0, 17}},
      {key::NameDeleteForward, shift, "", {0, 0}},
  };
  Field f;
  f.focus();
  f.type(t);
  f.e.SetCaret(9, 9);
  for (size_t i = 0; i < steps.size(); i++) {
    f.key(steps[i].name, steps[i].mods);
    EXPECT_EQ(f.e.Text(), steps[i].text) << "step " << i << " " << steps[i].name;
    EXPECT_EQ(f.e.Selection(), steps[i].sel) << "step " << i << " " << steps[i].name;
  }
}

TEST(Editor, ArrowsAtTheEndsAreNotTaken) {
  Field f;
  f.focus();
  f.type("ab");
  f.e.SetCaret(0, 0);
  f.frame();
  f.events.clear();
  // Left and Up at the start are left for others; Right moves.
  f.key(key::NameLeftArrow);
  f.key(key::NameUpArrow);
  EXPECT_EQ(f.take(), "");
  f.key(key::NameRightArrow);
  EXPECT_EQ(f.take(), "select");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{1, 1}));
}

TEST(Editor, SingleLineAndSubmit) {
  {
    Field f;
    f.e.SingleLine = true;
    f.focus();
    f.type("a");
    f.key(key::NameReturn);
    f.paste("b\nc");
    EXPECT_EQ(f.e.Text(), "a b c");
  }
  {
    Field f;
    f.e.Submit = true;
    f.focus();
    f.type("ab");
    f.take();
    f.key(key::NameReturn);
    EXPECT_EQ(f.take(), "submit(ab)");
    EXPECT_EQ(f.e.Text(), "ab");
    f.key(key::NameEnter, key::ModShift);
    EXPECT_EQ(f.e.Text(), "ab\n");
  }
  {
    // An input method's text with a line break submits what comes before it.
    Field f;
    f.e.Submit = true;
    f.focus();
    f.type("ab\ncd");
    EXPECT_EQ(f.e.Text(), "ab");
    EXPECT_EQ(f.take(), "change submit(ab) select");
  }
}

// A single-line field stays one line whatever breaks a pasted, typed or set
// text holds: the line and paragraph separators, vertical tab, form feed,
// next line and carriage return become spaces, as a line feed does; in
// submit mode too.
TEST(Editor, SingleLineTakesEveryLineBreak) {
  const std::string text = "a\vb\fc\u2028d\u2029e\u0085f\rg";
  const std::string want = "a b c d e f g";
  for (const bool submit : {false, true}) {
    SCOPED_TRACE(submit ? "submit" : "no submit");
    struct Case {
      const char* how;
      std::function<void(Field&)> put;
    } cases[] = {
        {"pasted", [&](Field& f) { f.paste(text); }},
        {"typed", [&](Field& f) { f.type(text); }},
        {"set", [&](Field& f) { f.e.SetText(text); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.how);
      Field f;
      f.e.SingleLine = true;
      f.e.Submit = submit;
      f.focus();
      const int oneLine = f.e.Layout(f.gtx(), *f.sh, {}, unit::Sp(16), {}, {}).Size.Y;
      c.put(f);
      f.frame();
      EXPECT_EQ(f.e.Text(), want);
      EXPECT_EQ(f.e.Layout(f.gtx(), *f.sh, {}, unit::Sp(16), {}, {}).Size.Y, oneLine);
    }
  }
  // A Windows line end is one space.
  Field f;
  f.e.SingleLine = true;
  f.focus();
  f.paste("x\r\ny\n");
  EXPECT_EQ(f.e.Text(), "x y ");
}

TEST(Editor, MaxLenAndFilter) {
  Field f;
  f.e.MaxLen = 3;
  f.focus();
  f.type("ab");
  f.type("xyz");
  EXPECT_EQ(f.e.Text(), "abx");
  f.e.SetText("ab");
  f.e.SetCaret(1, 2);
  f.frame();
  f.type("xyz");
  EXPECT_EQ(f.e.Text(), "axy");
  EXPECT_EQ(f.e.Insert("q"), 0);

  Field g;
  g.e.Filter = "0123456789";
  g.focus();
  g.paste("a1b2");
  EXPECT_EQ(g.e.Text(), "12");
  EXPECT_EQ(g.e.Selection(), (std::pair<int, int>{2, 2}));
}

// The selection that an input method sends after an edit is shifted back by
// what the filter dropped.
TEST(Editor, InputMethodSelectionAfterAFilteredEdit) {
  Field f;
  f.e.Filter = "ab";
  f.focus();
  f.r.Queue(key::EditEvent{{0, 0}, "axxb"});
  f.r.Queue(key::SelectionEvent{{4, 4}});
  f.frame();
  EXPECT_EQ(f.e.Text(), "ab");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{2, 2}));
}

TEST(Editor, UndoRedo) {
  Field f;
  f.focus();
  f.type("abc");
  f.e.SetText("x");
  f.frame();
  f.take();
  f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "abc");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{3, 0}));
  EXPECT_EQ(f.take(), "change select");
  f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_EQ(f.e.Text(), "x");
  f.key("Z", key::ModShortcut);
  f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "");
  f.take();
  f.key("Z", key::ModShortcut);  // nothing left to undo
  EXPECT_EQ(f.take(), "");
  f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_EQ(f.e.Text(), "abc");
  // Typing after an undo drops what could have been redone.
  f.type("!");
  f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_EQ(f.e.Text(), "!");
}

// Keys that change nothing leave the history alone: Backspace at the start,
// Delete at the end and typing past the length limit neither need an undo of
// their own nor drop what could be redone.
TEST(Editor, EditsThatChangeNothingAreNotUndoSteps) {
  Field f;
  f.focus();
  f.type("a");
  f.type("b");
  f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "a");
  f.key(key::NameHome);
  f.key(key::NameDeleteBackward);
  f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_EQ(f.e.Text(), "ab") << "a Backspace at the start dropped the redo";
  f.key(key::NameEnd, key::ModShortcut);
  f.key(key::NameDeleteForward);
  f.key(key::NameDeleteForward);
  f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "a") << "one undo takes the last letter typed";
  f.key("Z", key::ModShortcut | key::ModShift);
  f.key(key::NameEnd);
  f.e.MaxLen = 2;
  f.type("c");
  EXPECT_EQ(f.e.Text(), "ab");
  f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "a") << "one undo takes the last letter that went in";
}

// The history keeps a bounded number of bytes, dropping the oldest records.
TEST(Editor, HistoryIsBounded) {
  Field f;
  editorTestPeer::limitHistory(f.e, 30);
  const std::string chunk(10, 'a');
  for (int i = 0; i < 10; i++) f.e.Insert(chunk);
  EXPECT_LE(editorTestPeer::history(f.e), 3u);
  f.focus();
  for (int i = 0; i < 10; i++) f.key("Z", key::ModShortcut);
  // Only the newest records could be undone; the oldest text stays.
  EXPECT_EQ(f.e.Len(),
            static_cast<int>(chunk.size()) * (10 - static_cast<int>(editorTestPeer::history(f.e))));
  f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_GT(f.e.Len(), static_cast<int>(chunk.size()) * 7);
  // One record larger than the bound still stays, alone.
  Field g;
  editorTestPeer::limitHistory(g.e, 30);
  g.e.Insert(std::string(40, 'b'));
  EXPECT_EQ(editorTestPeer::history(g.e), 1u);
}

// The history also keeps a bounded number of records, however small.
TEST(Editor, HistoryRecordsAreBounded) {
  Field f;
  editorTestPeer::limitHistoryRecords(f.e, 4);
  f.focus();
  for (char c = 'a'; c <= 'j'; c++) f.type(std::string(1, c));
  EXPECT_EQ(editorTestPeer::history(f.e), 4u);
  for (int i = 0; i < 10; i++) f.key("Z", key::ModShortcut);
  EXPECT_EQ(f.e.Text(), "abcdef");
  for (int i = 0; i < 10; i++) f.key("Z", key::ModShortcut | key::ModShift);
  EXPECT_EQ(f.e.Text(), "abcdefghij");
  EXPECT_EQ(Editor::maxHistoryRecords, 10000u);
}

TEST(Editor, Delete) {
  Field f;
  f.e.SetText("abcdefg");
  f.e.SetCaret(5, 2);
  EXPECT_EQ(f.e.Delete(-2), -4);
  EXPECT_EQ(f.e.Text(), "afg");
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{1, 1}));
  EXPECT_EQ(f.e.Delete(0), 0);
  // A letter with a combining mark goes as one.
  f.e.SetText("xe\u0301y");
  f.e.SetCaret(3, 3);
  EXPECT_EQ(f.e.Delete(-1), -2);
  EXPECT_EQ(f.e.Text(), "xy");
}

TEST(Editor, Clipboard) {
  Field f;
  f.focus();
  f.type("cut me");
  f.key("C", key::ModShortcut);
  EXPECT_FALSE(f.r.WriteClipboard().has_value()) << "nothing selected";
  f.key(key::NameHome, key::ModShift);
  f.key("X", key::ModShortcut);
  auto clip = f.r.WriteClipboard();
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->second, "cut me");
  EXPECT_EQ(f.e.Text(), "");
  f.paste("back");
  EXPECT_EQ(f.e.Text(), "back");
}

TEST(Editor, MaskedCopiesNothing) {
  Field f;
  f.e.Mask = U'*';
  f.focus();
  f.type("secret");
  f.key("A", key::ModShortcut);
  f.key("C", key::ModShortcut);
  EXPECT_FALSE(f.r.WriteClipboard().has_value());
  f.key("X", key::ModShortcut);
  EXPECT_FALSE(f.r.WriteClipboard().has_value());
  EXPECT_EQ(f.e.Text(), "secret");
}

TEST(Editor, MaskedDisplay) {
  Field f;
  f.e.Mask = U'*';
  f.e.SetText("ab\ncd");
  f.frame();
  EXPECT_EQ(f.e.Text(), "ab\ncd");
  // Two lines of two asterisks: as wide as "**" laid out alone.
  Field g;
  g.e.SetText("**");
  g.frame();
  Field one;
  one.e.SetText("ab");
  one.frame();
  op::Ops o;
  auto gtx = context(o, {300, 200});
  auto dm = f.e.Layout(gtx, *f.sh, {}, unit::Sp(16), {}, {});
  auto ds = g.e.Layout(gtx, *g.sh, {}, unit::Sp(16), {}, {});
  EXPECT_EQ(dm.Size.X, ds.Size.X);
  EXPECT_GT(dm.Size.Y, ds.Size.Y);
}

TEST(Editor, ReadOnly) {
  Field f;
  f.e.SetText("fixed text");
  f.e.ReadOnly = true;
  f.focus();
  f.type("x");
  f.key(key::NameReturn);
  f.key(key::NameDeleteBackward);
  f.key("Z", key::ModShortcut);
  f.key("V", key::ModShortcut);
  EXPECT_FALSE(f.r.ClipboardRequested());
  EXPECT_EQ(f.e.Text(), "fixed text");
  f.e.SetCaret(6, 6);
  f.key(key::NameEnd, key::ModShift);
  f.key("X", key::ModShortcut);
  auto clip = f.r.WriteClipboard();
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->second, "text");
  EXPECT_EQ(f.e.Text(), "fixed text");
}

TEST(Editor, ClicksSelectWordsAndLines) {
  Field f;
  f.e.SetText("alpha beta\ngamma");
  f.frame();
  auto idx = testing::indexOf(*f.sh, "alpha beta\ngamma", testing::params(300));
  const auto at = idx.closestToRune(6).first;  // the start of "beta"
  auto clickAt = [&](int ms) {
    pointer::Event p;
    p.Kind = pointer::Press;
    p.Buttons = pointer::ButtonPrimary;
    p.Position = {static_cast<float>(at.x) / 64.f, static_cast<float>(at.y - 3)};
    p.Time = std::chrono::milliseconds(ms);
    f.r.Queue(p);
    p.Kind = pointer::Release;
    p.Buttons = {};
    f.r.Queue(p);
    f.frame();
  };
  clickAt(1000);
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{6, 6}));
  clickAt(1050);
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{10, 6}));
  clickAt(1100);
  EXPECT_EQ(f.e.Selection(), (std::pair<int, int>{10, 0}));
}

TEST(Editor, CaretBlink) {
  Field f;
  f.focus();
  f.type("a");
  f.frame();
  EXPECT_TRUE(editorTestPeer::showCaret(f.e));
  f.now += 700ms;
  f.frame();
  EXPECT_FALSE(editorTestPeer::showCaret(f.e));
  f.now += 10s;
  f.frame();
  EXPECT_TRUE(editorTestPeer::showCaret(f.e));
  f.now += 700ms;
  f.frame();
  EXPECT_TRUE(editorTestPeer::showCaret(f.e)) << "steady after ten seconds";
  f.key(key::NameLeftArrow);
  f.now += 600ms;
  f.frame();
  EXPECT_FALSE(editorTestPeer::showCaret(f.e)) << "a key restarts the blink";
}

TEST(Editor, UntakenEventsAreDroppedByLayout) {
  Field f;
  f.focus();
  f.r.Queue(key::EditEvent{{0, 0}, "x"});
  op::Ops o;
  auto gtx = context(o, {300, 200});
  gtx.Now = f.now;
  gtx.Source = input::Source(&f.r);
  f.e.Layout(gtx, *f.sh, {}, unit::Sp(16), {}, {});
  EXPECT_EQ(f.e.Text(), "x");
  EXPECT_FALSE(f.e.Update(gtx).has_value());
}

TEST(Editor, ByteAccess) {
  Field f;
  f.e.SetText("h\u00e9");
  std::ostringstream out;
  EXPECT_EQ(f.e.WriteTo(out), 3);
  EXPECT_EQ(out.str(), "h\u00e9");
  EXPECT_EQ(f.e.Seek(1, 0), 1);
  char b[8];
  EXPECT_EQ(f.e.Read(std::span<char>(b, 8)), 2u);
}

}  // namespace
}  // namespace ruvo::widget

namespace ruvo::widget {
namespace {

// The input method learns the selection, caret and the snippet it asks for.
TEST(Editor, InputMethodState) {
  Field f;
  f.focus();
  f.type("hello world");
  f.e.SetCaret(2, 5);
  f.frame();
  auto st = f.r.EditorState();
  EXPECT_EQ(st.Selection.Range, (key::Range{2, 5}));
  EXPECT_GT(st.Selection.Caret.Ascent, 0);
  f.r.Queue(key::SnippetEvent{{0, 20}});
  f.frame();
  f.frame();
  st = f.r.EditorState();
  EXPECT_EQ(st.Snippet.Range, (key::Range{0, 11}));
  EXPECT_EQ(st.Snippet.Text, "hello world");
  // An edit before the snippet's end keeps it current.
  f.e.SetCaret(0, 0);
  f.frame();
  f.type(">");
  f.frame();
  st = f.r.EditorState();
  EXPECT_EQ(st.Snippet.Text, ">hello world");
}

}  // namespace
}  // namespace ruvo::widget

namespace ruvo::widget {
namespace {

TEST(Editor, WheelScrollsAndDragSelects) {
  Field f;
  std::string s;
  for (int i = 0; i < 40; i++) s += "line " + std::to_string(i) + "\n";
  f.e.SetText(s);
  f.frame();
  f.frame();
  pointer::Event w;
  w.Kind = pointer::Scroll;
  w.Position = {20, 20};
  w.Scroll = {0, 50};
  w.Time = 1000ms;
  f.r.Queue(w);
  f.frame();
  EXPECT_EQ(editorTestPeer::scrollOff(f.e).Y, 50);
  w.Scroll = {0, -500};
  w.Time += 10ms;
  f.r.Queue(w);
  f.frame();
  EXPECT_EQ(editorTestPeer::scrollOff(f.e).Y, 0);
  // A mouse drag from the first line down selects.
  pointer::Event p;
  p.Kind = pointer::Press;
  p.Buttons = pointer::ButtonPrimary;
  p.Position = {0, 5};
  p.Time = 2000ms;
  f.r.Queue(p);
  f.frame();
  for (int i = 0; i < 4; i++) {
    p.Kind = pointer::Move;
    p.Position.Y += 10;
    p.Time += 10ms;
    f.r.Queue(p);
  }
  p.Kind = pointer::Release;
  p.Buttons = {};
  f.r.Queue(p);
  f.frame();
  auto [start, end] = f.e.Selection();
  EXPECT_EQ(end, 0);
  EXPECT_GE(start, 14);  // on the third line, "line 2"
  EXPECT_LE(start, 20);
}

}  // namespace
}  // namespace ruvo::widget
