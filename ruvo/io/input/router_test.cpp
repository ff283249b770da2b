#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "base/alloccount/alloccount.h"
#include "base/bytes.h"
#include "ruvo/io/input/router_testing.h"

namespace ruvo::input {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace iops = internal::ops;

key::Event keyPress(std::string name, key::Modifiers m = {}) {
  return {std::move(name), m, key::State::Press};
}

TEST(Router, InitialEventsOncePerHandler) {
  Router r;
  Source s(&r);
  Widget a{1}, b{2}, c{3};
  auto ev = s.Event(key::FocusFilter{a.tag()});
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<key::FocusEvent>(*ev), key::FocusEvent{false});
  EXPECT_FALSE(s.Event(key::FocusFilter{a.tag()}));
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Cancel"}));
  // Without Cancel among its kinds a receiver gets none.
  EXPECT_TRUE(drain(s, pf(c, pointer::Press)).empty());
  // Empty targets are ignored, never a nil-tag stop.
  EXPECT_FALSE(s.Event(key::FocusFilter{}, pointer::Filter{{}, kAllKinds}));
}

TEST(Router, DisabledAndZeroSourcesAreInert) {
  Router r;
  Widget a{1};
  Source zero;
  EXPECT_FALSE(zero.Enabled());
  EXPECT_FALSE(zero.Event(key::FocusFilter{a.tag()}));
  zero.Execute(key::FocusCmd{a.tag()});
  Source off = Source(&r).Disabled();
  EXPECT_FALSE(off.Enabled());
  EXPECT_FALSE(off.Event(key::FocusFilter{a.tag()}));
  off.Execute(key::FocusCmd{a.tag()});
  frame(r, [](op::Ops&) {});
  EXPECT_FALSE(Source(&r).Focused(a.tag()));
  // The router still hands the initial event to an enabled source.
  EXPECT_TRUE(Source(&r).Event(key::FocusFilter{a.tag()}));
}

TEST(Router, KeyFilterMatching) {
  struct Case {
    const char* name;
    key::Filter f;
    key::Event e;
    bool system;
    bool want;
  };
  const Case cases[] = {
      {"any name, no modifiers", {{}, {}, key::ModShift, ""}, keyPress("A"), false, true},
      {"optional shift held", {{}, {}, key::ModShift, ""}, keyPress("A", key::ModShift), false, true},
      {"ctrl not admitted", {{}, {}, key::ModShift, ""}, keyPress("A", key::ModCtrl), false, false},
      {"required ctrl held", {{}, key::ModCtrl, {}, ""}, keyPress("A", key::ModCtrl), false, true},
      {"required ctrl missing", {{}, key::ModCtrl, {}, ""}, keyPress("A"), false, false},
      {"other name", {{}, {}, {}, "B"}, keyPress("A"), false, false},
      {"system needs the exact name", {{}, {}, {}, ""}, keyPress("Tab"), true, false},
      {"system with the name", {{}, {}, key::ModShift, "Tab"}, keyPress("Tab", key::ModShift), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    Source s(&r);
    drain(s, c.f);
    if (c.system) {
      r.Queue(SystemEvent{c.e});
    } else {
      r.Queue(c.e);
    }
    auto [when, ok] = r.WakeupTime();
    EXPECT_EQ(ok, c.want);
    auto got = drain(s, c.f);
    EXPECT_EQ(got.size(), c.want ? 1u : 0u);
  }
}

TEST(Router, KeyEventsFollowTheFocusFilter) {
  Router r;
  Source s(&r);
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag(), b.tag()}); };
  prime(r, rec, {{key::FocusFilter{a.tag()}, key::Filter{a.tag()}}, {key::FocusFilter{b.tag()}}});
  s.Execute(key::FocusCmd{b.tag()});
  frame(r, rec);
  r.Queue(keyPress("X"));
  // a's filter names a, which is not focused: no widget asks for the key.
  EXPECT_TRUE(drain(s, key::FocusFilter{a.tag()}, key::Filter{a.tag()}).empty());
}

TEST(Router, CommandAtOnceReplaysLaterEvents) {
  Router r;
  Source s(&r);
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag(), b.tag()}); };
  auto askA = std::vector<event::Filter>{key::FocusFilter{a.tag()}, key::Filter{a.tag(), {}, {}, ""}};
  auto askB = std::vector<event::Filter>{key::FocusFilter{b.tag()}, key::Filter{b.tag(), {}, {}, ""}};
  prime(r, rec, {askA, askB});
  s.Execute(key::FocusCmd{a.tag()});
  frame(r, rec);
  drain(s, askA);
  drain(s, askB);
  frame(r, rec);
  r.Queue(keyPress("1"));
  r.Queue(keyPress("2"));
  // a takes the first key and hands the focus to b before b has asked.
  auto first = s.Event(askA);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<key::Event>(*first).Name, "1");
  s.Execute(key::FocusCmd{b.tag()});
  EXPECT_TRUE(s.Focused(b.tag()));
  // The second key was processed again against the new focus.
  EXPECT_EQ(kinds(drain(s, askA)), (std::vector<std::string>{"Blur"}));
  EXPECT_EQ(kinds(drain(s, askB)), (std::vector<std::string>{"Focus", "Key 2"}));
}

TEST(Router, CommandDeferredWhenReceiverAlreadyDrained) {
  Router r;
  Source s(&r);
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag(), b.tag()}); };
  auto askA = std::vector<event::Filter>{key::FocusFilter{a.tag()}, key::Filter{a.tag(), {}, {}, ""}};
  auto askB = std::vector<event::Filter>{key::FocusFilter{b.tag()}, key::Filter{b.tag(), {}, {}, ""}};
  prime(r, rec, {askA, askB});
  s.Execute(key::FocusCmd{a.tag()});
  frame(r, rec);
  drain(s, askA);
  drain(s, askB);
  frame(r, rec);
  r.Queue(keyPress("1"));
  r.Queue(keyPress("2"));
  EXPECT_TRUE(drain(s, askB).empty());  // b finds nothing in this frame
  auto first = s.Event(askA);
  ASSERT_TRUE(first);
  s.Execute(key::FocusCmd{b.tag()});
  // The focus change waits, and the second key with it.
  EXPECT_FALSE(s.Focused(b.tag()));
  EXPECT_TRUE(drain(s, askA).empty());
  EXPECT_TRUE(drain(s, askB).empty());
  frame(r, rec);
  EXPECT_TRUE(s.Focused(b.tag()));
  EXPECT_EQ(kinds(drain(s, askA)), (std::vector<std::string>{"Blur"}));
  EXPECT_EQ(kinds(drain(s, askB)), (std::vector<std::string>{"Focus", "Key 2"}));
}

// A paste queued behind a command that had to wait is processed again at the
// next frame, and still opens to its data.
TEST(Router, DeferredPasteIsReplayedWithItsData) {
  Router r;
  Source s(&r);
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag(), b.tag()}); };
  auto askA = std::vector<event::Filter>{key::FocusFilter{a.tag()}, key::Filter{a.tag(), {}, {}, ""},
                                         transfer::TargetFilter{a.tag(), clipboard::kTextMime}};
  auto askB = std::vector<event::Filter>{key::FocusFilter{b.tag()}, key::Filter{b.tag(), {}, {}, ""}};
  prime(r, rec, {askA, askB});
  s.Execute(key::FocusCmd{a.tag()});
  frame(r, rec);
  drain(s, askA);
  drain(s, askB);
  frame(r, rec);
  s.Execute(clipboard::ReadCmd{a.tag()});
  r.Queue(keyPress("1"));
  r.Queue(transfer::DataEvent{clipboard::kTextMime, [] { return transfer::StringReader("pasted"); }});
  EXPECT_TRUE(drain(s, askB).empty());
  ASSERT_TRUE(s.Event(askA));
  s.Execute(key::FocusCmd{b.tag()});  // waits for the next frame, with the paste
  EXPECT_TRUE(drain(s, askA).empty());
  frame(r, rec);
  auto evs = drain(s, askA);
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"Blur", "other"}));
  auto stream = std::get<transfer::DataEvent>(evs[1]).Open();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(*transfer::ReadAll(*stream), "pasted");
}

TEST(Router, InvalidateAndWakeupTime) {
  Router r;
  Source s(&r);
  auto now = base::WallTime{} + 1000h;
  s.Execute(op::InvalidateCmd{now + 50ms});
  s.Execute(op::InvalidateCmd{now + 20ms});
  EXPECT_EQ(r.WakeupTime(), (std::pair{now + 20ms, true}));
  EXPECT_FALSE(r.WakeupTime().second);
  // An unasked key yields no event and reports nothing.
  r.Queue(keyPress("A"));
  EXPECT_FALSE(r.WakeupTime().second);
}

TEST(Router, ClipboardReadAndWrite) {
  Router r;
  Source s(&r);
  Widget a{1};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); };
  auto ask = std::vector<event::Filter>{transfer::TargetFilter{a.tag(), clipboard::kTextMime}};
  prime(r, rec, {ask});
  s.Execute(clipboard::ReadCmd{a.tag()});
  s.Execute(clipboard::ReadCmd{a.tag()});
  EXPECT_TRUE(r.ClipboardRequested());
  EXPECT_FALSE(r.ClipboardRequested());
  frame(r, rec);
  auto stream = transfer::StringReader("pasted");
  r.Queue(transfer::DataEvent{clipboard::kTextMime, [stream] { return stream; }});
  // Only a TargetFilter for the type takes it, and only once.
  EXPECT_FALSE(s.Event(transfer::TargetFilter{a.tag(), "text/other"}));
  auto evs = drain(s, ask);
  ASSERT_EQ(evs.size(), 1u);
  auto got = std::get<transfer::DataEvent>(evs[0]).Open();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*transfer::ReadAll(*got), "pasted");
  EXPECT_EQ(std::get<transfer::DataEvent>(evs[0]).Open(), nullptr);

  s.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader("copied")});
  auto w = r.WriteClipboard();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::pair<std::string, std::string>{clipboard::kTextMime, "copied"}));
  EXPECT_FALSE(r.WriteClipboard());
}

// A stream that fails to read and records its closing.
class failingReader final : public transfer::ReadCloser {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(base::Error("broken")); }
  void Close() override { closed = true; }
  bool closed = false;
};

// A read that found nothing (an empty clipboard) brings no event; the next
// paste must ask the window again, and data that then comes is delivered once.
TEST(Router, ClipboardReadIsAskedAgainAfterAReadThatBroughtNothing) {
  Router r;
  Source s(&r);
  Widget a{1};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); };
  auto ask = std::vector<event::Filter>{transfer::TargetFilter{a.tag(), clipboard::kTextMime}};
  prime(r, rec, {ask});
  s.Execute(clipboard::ReadCmd{a.tag()});
  EXPECT_TRUE(r.ClipboardRequested());
  frame(r, rec);  // the window found nothing to paste
  EXPECT_TRUE(drain(s, ask).empty());
  s.Execute(clipboard::ReadCmd{a.tag()});
  EXPECT_TRUE(r.ClipboardRequested());
  frame(r, rec);
  r.Queue(transfer::DataEvent{clipboard::kTextMime, [] { return transfer::StringReader("late"); }});
  auto evs = drain(s, ask);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(*transfer::ReadAll(*std::get<transfer::DataEvent>(evs[0]).Open()), "late");
}

TEST(Router, ClipboardWriteThatFailsChangesNothingAndCloses) {
  Router r;
  Source s(&r);
  s.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader("kept")});
  auto bad = std::make_shared<failingReader>();
  s.Execute(clipboard::WriteCmd{"text/other", bad});
  EXPECT_TRUE(bad->closed);
  auto w = r.WriteClipboard();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->second, "kept");
}

TEST(Router, UntakenDataStreamsAreClosedAtTheFrame) {
  Router r;
  Source s(&r);
  Widget a{1};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); };
  prime(r, rec, {{transfer::TargetFilter{a.tag(), clipboard::kTextMime}}});
  s.Execute(clipboard::ReadCmd{a.tag()});
  auto stream = std::make_shared<failingReader>();
  r.Queue(transfer::DataEvent{clipboard::kTextMime, [stream] { return stream; }});
  EXPECT_FALSE(stream->closed);
  frame(r, rec);
  EXPECT_TRUE(stream->closed);
}

TEST(Router, DragAndDrop) {
  Router r;
  Source s(&r);
  Widget src{1}, dst{2};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {src.tag()});
    area(o, image::Rect(20, 0, 30, 10), {dst.tag()});
  };
  auto askSrc = std::vector<event::Filter>{pf(src, kAllKinds), transfer::SourceFilter{src.tag(), "text/x"}};
  auto askDst = std::vector<event::Filter>{transfer::TargetFilter{dst.tag(), "text/x"}};
  prime(r, rec, {askSrc, askDst});
  r.Queue(ptr(pointer::Press, 5, 5));
  r.Queue(ptr(pointer::Move, 6, 5));  // a drag over the source starts the transfer
  r.Queue(ptr(pointer::Move, 25, 5));
  r.Queue(ptr(pointer::Release, 25, 5));
  std::vector<std::string> srcGot;
  for (const auto& e : drain(s, askSrc)) {
    if (std::holds_alternative<transfer::InitiateEvent>(e)) srcGot.push_back("Initiate");
    if (const auto* q = std::get_if<transfer::RequestEvent>(&e)) srcGot.push_back("Request " + q->Type);
  }
  // Only targets hear of the start.
  EXPECT_EQ(srcGot, (std::vector<std::string>{"Request text/x"}));
  auto initiated = drain(s, askDst);
  ASSERT_EQ(initiated.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<transfer::InitiateEvent>(initiated[0]));
  // The source has drained its events in this frame, and the offer cancels
  // the transfer for it too: the offer waits for the next frame.
  s.Execute(transfer::OfferCmd{src.tag(), "text/x", transfer::StringReader("dropped")});
  EXPECT_TRUE(drain(s, askDst).empty());
  frame(r, rec);
  std::string data;
  bool cancelled = false;
  for (const auto& e : drain(s, askDst)) {
    if (const auto* d = std::get_if<transfer::DataEvent>(&e)) data = *transfer::ReadAll(*d->Open());
    if (std::holds_alternative<transfer::CancelEvent>(e)) cancelled = true;
  }
  EXPECT_EQ(data, "dropped");
  EXPECT_TRUE(cancelled);  // the transfer ended
}

// A raw op for the contract checks.
void rawOp(op::Ops& o, iops::OpType t, int len, uint32_t arg = 0) {
  auto d = iops::Write(o.Internal, len);
  d[0] = t;
  if (len >= 5) base::StoreLE32(&d[1], arg);
}

TEST(Router, BrokenStackOpsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(op::Ops&)> record;
    const char* err;
  };
  const Case cases[] = {
      {"pop with nothing pushed",
       [](op::Ops& o) { rawOp(o, iops::TypePopTransform, iops::TypePopTransformLen); },
       "pop of the transform stack with nothing pushed"},
      {"load never saved", [](op::Ops& o) { rawOp(o, iops::TypeLoad, iops::TypeLoadLen, 3); },
       "load of slot 3 never saved"},
      {"save and load",
       [](op::Ops& o) {
         rawOp(o, iops::TypeSave, iops::TypeSaveLen, 2);
         rawOp(o, iops::TypeLoad, iops::TypeLoadLen, 2);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    op::Ops o;
    c.record(o);
    auto res = r.Frame(o);
    if (c.err == nullptr) {
      EXPECT_TRUE(res);
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().message().find(c.err), std::string::npos) << res.error().message();
    }
  }
}

TEST(Router, LoadRestoresTheSavedTransform) {
  Router r;
  Widget a{1};
  auto rec = [&](op::Ops& o) {
    auto t = op::Offset({100, 0}).Push(o);
    rawOp(o, iops::TypeSave, iops::TypeSaveLen, 0);
    t.Pop();
    rawOp(o, iops::TypeLoad, iops::TypeLoadLen, 0);
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
  };
  prime(r, rec, {{pf(a, kAllKinds)}});
  r.Queue(ptr(pointer::Press, 105, 5));
  EXPECT_EQ(kinds(drain(Source(&r), pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Press"}));
}

TEST(Router, InputAfterAPopPastTheRootIsHitAnywhere) {
  Router r;
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {b.tag()});
    rawOp(o, iops::TypePopClip, iops::TypePopClipLen);
    event::Op(o, a.tag());
  };
  prime(r, rec, {{pf(a, kAllKinds)}, {pf(b, kAllKinds)}});
  r.Queue(ptr(pointer::Press, 500, 500));
  EXPECT_EQ(kinds(drain(Source(&r), pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Press"}));
  EXPECT_TRUE(drain(Source(&r), pf(b, kAllKinds)).empty());
}

// Handlers are found by their place in the last frame's ops and questions
// before their tags are looked up, and are erased without being gone over
// when all were active: a table of frames whose ops and questions change
// order, drop tags and bring them back, with what each question gets.
TEST(Router, HandlersFollowTheirTagsAsFramesChange) {
  struct Row {
    std::vector<int> ops;                 // widgets standing in the frame, in op order
    std::vector<std::vector<int>> asks;   // questions after the frame, each naming widgets
    std::vector<std::string> want;        // what each question drains
  };
  const std::string pr = "Press Release", c = "Cancel";
  const Row rows[] = {
      {{0, 1, 2, 3}, {{0}, {1}, {2}, {3}}, {c, c, c, c}},
      {{0, 1, 2, 3}, {{3}, {2}, {1}, {0}}, {pr, pr, pr, pr}},
      {{1, 0, 3, 2}, {{0, 1}, {2}, {3}}, {pr + " " + pr, pr, pr}},
      // 1 and 3 were asked about: they stay a frame without ops.
      {{0, 2}, {{0}, {2}}, {pr, pr}},
      {{0, 2, 4}, {{0}, {2}, {4}}, {pr, pr, c}},
      // 1 and 3 were erased: they come back as new handlers.
      {{3, 1, 0, 2, 4}, {{1, 3}, {0}, {2}, {4}}, {c + " " + c, pr, pr, pr}},
      {{3, 1, 0, 2, 4}, {{0}, {1}, {2}, {3}, {4}}, {pr, pr, pr, pr, pr}},
      // Nobody asks: the filters lapse, and 2, 3 and 4 go next frame.
      {{0, 1, 2, 3, 4, 5}, {}, {}},
      {{0, 1}, {{0}, {1}}, {"", ""}},
      {{0, 1, 2}, {{0}, {1}, {2}}, {pr, pr, c}},
  };
  constexpr pointer::Kind kClick = pointer::Press | pointer::Release | pointer::Cancel;
  Router r;
  Widget w[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
  auto at = [](int i) { return image::Rect(i * 10, 0, i * 10 + 10, 10); };
  for (size_t n = 0; n < std::size(rows); n++) {
    const auto& row = rows[n];
    SCOPED_TRACE("frame " + std::to_string(n + 1));
    frame(r, [&](op::Ops& o) {
      for (int i : row.ops) area(o, at(i), {w[i].tag()});
    });
    for (int i = 0; i < 6; i++) {
      for (auto k : {pointer::Press, pointer::Release}) {
        r.Queue(ptr(k, float(i * 10 + 5), 5, pointer::Source::Touch));
      }
    }
    Source s(&r);
    for (size_t a = 0; a < row.asks.size(); a++) {
      std::vector<event::Filter> filters;
      for (int i : row.asks[a]) filters.push_back(pf(w[i], kClick));
      std::string got;
      for (const auto& k : kinds(drain(s, filters))) got += (got.empty() ? "" : " ") + k;
      EXPECT_EQ(got, row.want[a]) << "question " << a + 1;
    }
  }
}

TEST(Router, StringsOfUnknownValuesAreReadable) {
  EXPECT_EQ(String(TextInputOpen), "Open");
  EXPECT_EQ(String(static_cast<TextInputState>(9)), "TextInputState(9)");
}

TEST(Router, AskingForEventsAllocatesNothingOnceGrown) {
  Router r;
  Source s(&r);
  Widget ws[20];
  auto rec = [&](op::Ops& o) {
    for (int i = 0; i < 20; i++) area(o, image::Rect(i * 10, 0, i * 10 + 10, 10), {ws[i].tag()});
  };
  std::vector<std::vector<event::Filter>> asks;
  for (auto& w : ws) {
    asks.push_back({pf(w, kAllKinds), key::FocusFilter{w.tag()}, key::Filter{w.tag(), {}, key::ModShift, ""},
                    transfer::TargetFilter{w.tag(), clipboard::kTextMime}});
  }
  op::Ops o;
  auto round = [&] {
    o.Reset();
    rec(o);
    ASSERT_TRUE(r.Frame(o));
    for (int i = 0; i < 30; i++) r.Queue(ptr(pointer::Move, float(i * 7 % 200), 5));
    for (const auto& a : asks) {
      while (s.Event(a)) {
      }
    }
  };
  for (int i = 0; i < 3; i++) round();
  // Asking alone, after a frame's queue was drained once.
  o.Reset();
  rec(o);
  ASSERT_TRUE(r.Frame(o));
  for (int i = 0; i < 30; i++) r.Queue(ptr(pointer::Move, float(i * 7 % 200), 5));
  base::testing::AllocCounter count;
  for (const auto& a : asks) {
    while (s.Event(a)) {
    }
  }
  EXPECT_EQ(count.Allocs(), 0);
}

}  // namespace
}  // namespace ruvo::input
