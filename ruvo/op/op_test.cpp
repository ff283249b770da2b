/*
 * Checks the bytes that transforms, macros and calls leave in a list, and what a reader gets back
 * from them. It also checks how long an owned call keeps its list alive, and that handles used out
 * of order stop the program. Several tests compare raw bytes, so a change to the layout of an op
 * shows up here.
 */
#include "ruvo/op/op.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ruvo::op {
namespace {

namespace iops = internal::ops;

std::vector<uint8_t> bytes(const Ops& o) { return {o.Internal.Data().begin(), o.Internal.Data().end()}; }

TEST(Transform, PushOfIdentityWritesFullElements) {
  Ops o;
  auto s = TransformOp().Push(o);
  s.Pop();
  // The identity gets no short form: all six elements are written, and the pop adds one byte.
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{203, 1,                          // push
                                            0,   0, 0x80, 0x3f,              // sx 1
                                            0,   0, 0,    0,    0, 0, 0, 0,  // hx, ox
                                            0,   0, 0,    0,                 // hy
                                            0,   0, 0x80, 0x3f,              // sy 1
                                            0,   0, 0,    0,                 // oy
                                            204}));
}

TEST(Transform, AddAndOffset) {
  Ops o;
  Offset({3, -4}).Add(o);
  auto d = o.Internal.Data();
  ASSERT_EQ(d.size(), 26u);
  // The second byte is the push flag; Add leaves it 0, as no pop will follow.
  EXPECT_EQ(d[1], 0);
  auto [t, push] = iops::DecodeTransform(d);
  EXPECT_FALSE(push);
  EXPECT_EQ(t, f32::AffineId().Offset({3, -4}));
  auto a = f32::NewAffine2D(2, 0.5f, 1, 0, 3, 4);
  o.Reset();
  Affine(a).Add(o);
  EXPECT_EQ(iops::DecodeTransform(o.Internal.Data()).t, a);
}

TEST(Macro, StopReturnsSpanAfterTheMacroOp) {
  Ops o;
  auto m = Record(o);
  Offset({1, 1}).Add(o);
  CallOp c = m.Stop();
  c.Add(o);
  auto d = bytes(o);
  // The macro header takes 9 bytes, the transform 26 and the call 17. The recorded span therefore
  // runs from 9 to 35, and the call op itself starts at 35.
  ASSERT_EQ(d.size(), 9u + 26u + 17u);
  EXPECT_EQ(d[0], 200);
  EXPECT_EQ(d[1], 35);  // end data
  EXPECT_EQ(d[35], 201);
  EXPECT_EQ(d[36], 9);   // start data
  EXPECT_EQ(d[44], 35);  // end data
}

// A call made from a list that its maker then drops: the calling list keeps
// the callee until it is reset.
TEST(Macro, OwnedCallKeepsItsListUntilTheCallerResets) {
  Ops frame;
  std::weak_ptr<Ops> watch;
  {
    auto cached = std::make_shared<Ops>();
    watch = cached;
    auto m = Record(*cached);
    Offset({5, 6}).Add(*cached);
    CallOp c = m.Stop().Owned(cached);
    c.Add(frame);
    c.Add(frame);
  }
  // The block's end dropped `cached` and the call, so the owner kept in `frame` is now all that
  // holds the list.
  ASSERT_FALSE(watch.expired());
  iops::Reader r;
  r.Reset(&frame.Internal);
  int transforms = 0;
  while (auto e = r.Decode()) {
    ASSERT_EQ(e->Data[0], iops::TypeTransform);
    EXPECT_EQ(iops::DecodeTransform(e->Data).t, f32::AffineId().Offset({5, 6}));
    transforms++;
  }
  // Both calls replay the same recording, so its one transform is read twice.
  EXPECT_EQ(transforms, 2);
  frame.Reset();
  EXPECT_TRUE(watch.expired());
  // The zero call owns nothing and adds nothing.
  CallOp{}.Add(frame);
  EXPECT_TRUE(frame.Internal.Data().empty());
}

TEST(OpDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(TransformStack{}.Pop(), "unbalanced operation");
  EXPECT_DEATH(MacroOp{}.Stop(), "unbalanced operation");
  EXPECT_DEATH(
      {
        Ops o;
        auto outer = Record(o);
        Record(o);
        outer.Stop();
      },
      "unbalanced operation");
  // The inner push is still open when the outer one is popped.
  EXPECT_DEATH(
      {
        Ops o;
        auto outer = Offset({1, 0}).Push(o);
        Offset({2, 0}).Push(o);
        outer.Pop();
      },
      "unbalanced operation");
  // The transform is pushed inside the recording and popped after it, which would leave the
  // recorded span with a push and no pop.
  EXPECT_DEATH(
      {
        Ops o;
        auto m = Record(o);
        auto t = Offset({1, 0}).Push(o);
        m.Stop();
        t.Pop();
      },
      "stack push and pop must not cross macro boundary");
}

}  // namespace
}  // namespace ruvo::op
