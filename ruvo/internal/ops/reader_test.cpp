/*
 * Records op lists and checks the sequence of ops a Reader yields from them. Markers that carry a
 * slot number stand for ordinary ops, so a vector of ints shows which spans were read, in what
 * order and how often. A reader is first reset to a list and then drained by calling Decode until
 * it returns nothing; after that Err tells a normal end from a malformed list. The cases cover
 * macros, calls into the same and other lists, deferred calls, and lists with operands broken by
 * hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace ruvo::internal::ops {
namespace {

// A recognisable one-op marker: a Save op carrying `slot`.
void mark(op::Ops& o, uint32_t slot) {
  auto d = Write(o.Internal, TypeSaveLen);
  d[0] = TypeSave;
  base::StoreLE32(&d[1], slot);
}

// The slots of the markers read, in order; other ops as -(opcode).
std::vector<int> readAll(Reader& r) {
  // Leaves Err untouched for the caller, so a test can drain a reader and then look at how it
  // ended. Opcodes are negated to keep them apart from slots.
  std::vector<int> got;
  while (auto e = r.Decode()) {
    got.push_back(e->Data[0] == TypeSave ? DecodeSave(e->Data) : -int(e->Data[0]));
  }
  return got;
}

// Reads with a fresh reader and also expects a clean end, so tests that use this form check for
// errors too.
std::vector<int> readAll(const op::Ops& o) {
  Reader r;
  r.Reset(&o.Internal);
  auto got = readAll(r);
  EXPECT_FALSE(r.Err()) << r.Err()->message();
  return got;
}

TEST(Reader, EmptyAndResetListsYieldNothing) {
  op::Ops o;
  EXPECT_TRUE(readAll(o).empty());
  mark(o, 1);
  o.Reset();
  EXPECT_TRUE(readAll(o).empty());
  // A reader that was not given a list yields nothing.
  Reader unset;
  EXPECT_FALSE(unset.Decode());
}

TEST(Reader, MacroBodiesAppearOnlyThroughCalls) {
  op::Ops o;
  mark(o, 1);
  auto m = op::Record(o);
  mark(o, 10);
  auto inner = op::Record(o);
  mark(o, 20);
  op::CallOp innerCall = inner.Stop();
  innerCall.Add(o);
  mark(o, 11);
  op::CallOp outer = m.Stop();
  mark(o, 2);
  outer.Add(o);
  mark(o, 3);
  outer.Add(o);
  innerCall.Add(o);
  // Recording a body does not play it: 1 and 2 come first. The outer call then gives 10, 20, 11,
  // with 20 from the inner call and not from the inner recording. After 3 the outer call repeats,
  // and the last 20 is the inner call made directly.
  EXPECT_EQ(readAll(o), (std::vector<int>{1, 2, 10, 20, 11, 3, 10, 20, 11, 20}));
}

TEST(Reader, CallsAcrossListsAndKeys) {
  op::Ops shared;
  auto m = op::Record(shared);
  mark(shared, 7);
  op::CallOp c = m.Stop();

  op::Ops frame;
  mark(frame, 1);
  c.Add(frame);
  c.Add(frame);

  Reader r;
  r.Reset(&frame.Internal);
  auto a = r.Decode();
  auto b = r.Decode();
  auto b2 = r.Decode();
  ASSERT_TRUE(a && b && b2);
  EXPECT_FALSE(r.Decode());
  EXPECT_EQ(a->Key.ops, &frame.Internal);
  EXPECT_EQ(b->Key.ops, &shared.Internal);
  // The macro header fills the first 9 bytes of the called list, so the marker in its body starts
  // at 9.
  EXPECT_EQ(b->Key.pc, 9u);
  // The same op of the same generation, reached twice, has one key.
  EXPECT_EQ(b->Key, b2->Key);

  // Resetting the frame list keeps the called list's keys.
  frame.Reset();
  c.Add(frame);
  r.Reset(&frame.Internal);
  auto again = r.Decode();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Key, b->Key);
  // Resetting the called list changes them.
  shared.Reset();
  // Records the same bytes at the same position again, so the version is what makes the key
  // differ.
  m = op::Record(shared);
  mark(shared, 7);
  c = m.Stop();
  frame.Reset();
  c.Add(frame);
  r.Reset(&frame.Internal);
  auto renewed = r.Decode();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Key, b->Key);
}

TEST(Reader, ZeroCallOpAddsNothing) {
  op::Ops o;
  op::CallOp().Add(o);
  EXPECT_TRUE(o.Internal.Data().empty());
}

TEST(Reader, UnstoppedMacroSkipsToTheEnd) {
  op::Ops o;
  mark(o, 1);
  // The recording is not stopped, so the span has no end and slot 2 is skipped with it. Reading
  // still ends without an error.
  op::Record(o);
  mark(o, 2);
  EXPECT_EQ(readAll(o), (std::vector<int>{1}));
}

void deferCall(op::Ops& o, const op::CallOp& c) {
  // The Defer op has to stand directly before the call it is meant for.
  Write(o.Internal, TypeDeferLen)[0] = TypeDefer;
  c.Add(o);
}

TEST(Reader, DeferredCallsComeAfterTheListOnce) {
  op::Ops o;
  auto m1 = op::Record(o);
  mark(o, 100);
  auto c1 = m1.Stop();
  auto m2 = op::Record(o);
  mark(o, 200);
  auto c2 = m2.Stop();
  auto m3 = op::Record(o);
  mark(o, 300);
  deferCall(o, c2);  // deferred from inside a deferred span
  auto c3 = m3.Stop();

  mark(o, 1);
  deferCall(o, c1);
  mark(o, 2);
  deferCall(o, c3);
  mark(o, 3);

  Reader r;
  r.Reset(&o.Internal);
  // The list itself gives 1, 2, 3. Then the deferred spans follow in the order they were met: 100,
  // then 300, whose own deferred call joins the end of the queue and gives 200 last.
  EXPECT_EQ(readAll(r), (std::vector<int>{1, 2, 3, 100, 300, 200}));
  // Draining again after the end must not replay the deferred spans.
  EXPECT_FALSE(r.Decode());
  EXPECT_FALSE(r.Err());
  // A reset reader reads them again.
  r.Reset(&o.Internal);
  EXPECT_EQ(readAll(r), (std::vector<int>{1, 2, 3, 100, 300, 200}));
}

TEST(Reader, DeferFlagLastsUntilAnOpIsReturned) {
  op::Ops o;
  auto m = op::Record(o);
  mark(o, 100);
  auto c = m.Stop();
  Write(o.Internal, TypeDeferLen)[0] = TypeDefer;
  // An ordinary op after the Defer is returned in its own place.
  mark(o, 1);
  c.Add(o);
  EXPECT_EQ(readAll(o), (std::vector<int>{1, 100}));
}

// A Defer op that ends a span or the list (no writer makes one) defers
// nothing: the Call after the return is read as usual.
TEST(Reader, DeferDoesNotCrossTheEndOfItsSpan) {
  op::Ops o;
  auto m = op::Record(o);
  mark(o, 100);
  Write(o.Internal, TypeDeferLen)[0] = TypeDefer;
  auto c = m.Stop();
  auto m2 = op::Record(o);
  mark(o, 200);
  auto c2 = m2.Stop();
  deferCall(o, c);
  for (int i = 0; i < 20; i++) deferCall(o, c2);
  c.Add(o);
  mark(o, 1);
  Write(o.Internal, TypeDeferLen)[0] = TypeDefer;
  Reader r;
  r.Reset(&o.Internal);
  // The direct call gives 100 and the marker 1. The deferred call of the same span then gives 100
  // again, and the Defer at its end must not swallow the first of the twenty queued calls that
  // follow.
  std::vector<int> want = {100, 1, 100};
  want.insert(want.end(), 20, 200);
  EXPECT_EQ(readAll(r), want);
  EXPECT_FALSE(r.Err());
}

TEST(Reader, AuxCarriesTheRestOfItsCall) {
  op::Ops o;
  auto m = op::Record(o);
  BeginMulti(o.Internal);
  // An Aux op has no fixed length: it takes the rest of the called span, here 1 opcode byte + 80
  // bytes = 81. Reading then goes on after the call.
  WriteMulti(o.Internal, 1)[0] = TypeAux;
  WriteMulti(o.Internal, 80);
  EndMulti(o.Internal);
  auto c = m.Stop();
  c.Add(o);
  mark(o, 5);
  Reader r;
  r.Reset(&o.Internal);
  auto aux = r.Decode();
  ASSERT_TRUE(aux);
  EXPECT_EQ(aux->Data[0], TypeAux);
  EXPECT_EQ(aux->Data.size(), 81u);
  auto next = r.Decode();
  ASSERT_TRUE(next);
  EXPECT_EQ(DecodeSave(next->Data), 5);
}

TEST(Reader, ResetAtStartsMidList) {
  op::Ops o;
  mark(o, 1);
  // Taken between the two markers, so reading from it leaves out the first.
  PC at = PCFor(o.Internal);
  mark(o, 2);
  Reader r;
  r.ResetAt(&o.Internal, at);
  EXPECT_EQ(readAll(r), (std::vector<int>{2}));
}

// Lists a writer of this package could never produce end the reading with
// an error instead of reading out of bounds or looping.
TEST(Reader, MalformedListsAreReportedNotFollowed) {
  struct Case {
    const char* name;
    void (*build)(op::Ops&);
  };
  const Case cases[] = {
      {"unknown opcode", [](op::Ops& o) { Write(o.Internal, 1)[0] = 17; }},
      {"truncated op", [](op::Ops& o) { Write(o.Internal, 3)[0] = TypeTransform; }},
      {"missing ref", [](op::Ops& o) { Write(o.Internal, 1)[0] = TypeInput; }},
      {"aux outside call", [](op::Ops& o) { Write(o.Internal, 1)[0] = TypeAux; }},
      {"macro end backwards",
       [](op::Ops& o) {
         mark(o, 1);
         auto d = Write(o.Internal, TypeMacroLen);
         d[0] = TypeMacro;
         // The header starts at byte 5, after the marker, so an end of 1 lies behind it.
         d[1] = 1;
       }},
      {"call of a non-list",
       [](op::Ops& o) {
         // Static because the list keeps a reference to it after this function has returned.
         static int notAList;
         auto d = Write1(o.Internal, TypeCallLen, Ref::Of(&notAList));
         d[0] = TypeCall;
       }},
      {"call past the callee",
       [](op::Ops& o) {
         auto d = Write1(o.Internal, TypeCallLen, Ref::Of(&o.Internal));
         d[0] = TypeCall;
         // Sets the end position to 200 in a list of 17 bytes.
         d[9] = 200;
       }},
      {"call that calls itself",
       [](op::Ops& o) {
         auto d = Write1(o.Internal, TypeCallLen, Ref::Of(&o.Internal));
         d[0] = TypeCall;
         // The span from (0, 0) to (17, 1) holds this very call, so following it would not end.
         d[9] = TypeCallLen;
         d[13] = 1;
       }},
      {"deferred span that defers itself",
       [](op::Ops& o) {
         // [defer, call(0..18)] then [defer, call(0..18)] at the top.
         Write(o.Internal, 1)[0] = TypeDefer;
         auto d = Write1(o.Internal, TypeCallLen, Ref::Of(&o.Internal));
         d[0] = TypeCall;
         // The span ends at 1 + 17 = 18 and covers both the Defer and the call, so each reading
         // would queue the same span again.
         d[9] = 1 + TypeCallLen;
         d[13] = 1;
       }},
  };
  for (const auto& c : cases) {
    op::Ops o;
    c.build(o);
    Reader r;
    r.Reset(&o.Internal);
    // The bound turns a reader that loops into a failed check instead of a test that hangs.
    int n = 0;
    while (r.Decode() && n < 1000) n++;
    EXPECT_LT(n, 1000) << c.name;
    EXPECT_TRUE(r.Err()) << c.name;
    // Once an error is set, further calls must not resume reading.
    EXPECT_FALSE(r.Decode()) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::internal::ops
