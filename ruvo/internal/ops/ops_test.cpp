/*
 * Checks op lists at byte level: what the writers append to the data and the references, how
 * pushes pair with pops, and what the decoders make of hand-written bytes. The writers return
 * zeroed bytes, and a test that writes an op directly stores the opcode in the first one. A push
 * hands back two values that the matching pop must be given, innermost push first. Misuse is
 * checked with death tests, which run the statement in a child process and match the message it
 * dies with.
 */
#include "ruvo/internal/ops/ops.h"

#include <gtest/gtest.h>

#include <memory>

#include <vector>

namespace ruvo::internal::ops {
namespace {

std::vector<uint8_t> bytes(const Ops& o) { return {o.Data().begin(), o.Data().end()}; }

TEST(OpProps, TableMatchesTheSizeConstants) {
  EXPECT_EQ(opProps[TypeMacro].Size, 9);
  // A call is the opcode plus four 32-bit numbers, 1 + 4 * 4 = 17 bytes. A macro carries two of
  // them, hence 9.
  EXPECT_EQ(opProps[TypeCall].Size, 17);
  EXPECT_EQ(opProps[TypeCall].NumRefs, 1);
  EXPECT_EQ(opProps[TypeImage].NumRefs, 2);
  EXPECT_EQ(opProps[TypeTransform].Size, 26);
  EXPECT_EQ(opProps[TypeClip].Size, 19);
  EXPECT_EQ(opProps[TypeActionInput].Size, 2);
  EXPECT_EQ(TypeActionInput, 228);
  EXPECT_EQ(TypeTriangles, 229);
  // Opcodes run from 200 to 229. The entries on either side of that range have size 0, which marks
  // a byte that is no opcode.
  EXPECT_EQ(opProps[199].Size, 0);
  EXPECT_EQ(opProps[230].Size, 0);
  EXPECT_EQ(opProps[0].Size, 0);
  for (int t = 200; t <= 229; t++) EXPECT_GT(opProps[t].Size, 0) << t;
}

TEST(Write, AppendsZeroedBytesAndRefs) {
  Ops o;
  int tag = 0;
  auto d = Write1(o, TypeInputLen, Ref::Of(&tag));
  d[0] = TypeInput;
  auto d2 = Write1String(o, TypeSemanticLabelLen, "label");
  d2[0] = TypeSemanticLabel;
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{213, 223}));
  ASSERT_EQ(o.Refs().size(), 2u);
  EXPECT_EQ(o.Refs()[0].Get<int>(), &tag);
  // Asking for another type than the one stored gives null, not a reinterpreted pointer.
  EXPECT_EQ(o.Refs()[0].Get<std::string>(), nullptr);
  const std::string* label = o.Refs()[1].Get<std::string>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(*label, "label");
  // Many more strings must not move the first one.
  for (int i = 0; i < 1000; i++) Write1String(o, 1, "x")[0] = TypeSemanticLabel;
  EXPECT_EQ(o.Refs()[1].Get<std::string>(), label);
  EXPECT_EQ(*label, "label");
}

// A list made where a freed one stood must not repeat its keys: caches keyed
// by (list, pc, version) would hand out the old list's geometry.
TEST(Ops, ListsNeverShareAVersion) {
  uint32_t first;
  {
    auto a = std::make_unique<Ops>();
    // Copied out here because the list is gone before the comparison below.
    first = a->Version();
  }
  auto b = std::make_unique<Ops>();
  Ops c;
  EXPECT_NE(b->Version(), first);
  EXPECT_NE(c.Version(), b->Version());
}

TEST(Ops, ResetEmptiesAndBumpsVersion) {
  Ops o;
  Write1String(o, 1, "a")[0] = TypeSemanticLabel;
  // Left open on purpose: Reset must also drop pushes that were not popped, or the ids checked
  // below would not restart.
  auto [sid, macro] = PushOp(o, ClipStack);
  (void)sid;
  (void)macro;
  uint32_t v = o.Version();
  o.Reset();
  EXPECT_NE(o.Version(), v);
  EXPECT_TRUE(o.Data().empty());
  EXPECT_TRUE(o.Refs().empty());
  // Ids start again from 1.
  auto [sid2, macro2] = PushOp(o, ClipStack);
  EXPECT_EQ(sid2, (StackID{1, 0}));
  EXPECT_EQ(macro2, 0u);
}

TEST(Stacks, PopWritesTheKindsPopOp) {
  struct Case {
    StackKind kind;
    uint8_t op;
  };
  for (auto c : {Case{ClipStack, TypePopClip}, Case{TransStack, TypePopTransform},
                 Case{PassStack, TypePopPass}, Case{OpacityStack, TypePopOpacity}}) {
    Ops o;
    auto [a, ma] = PushOp(o, c.kind);
    auto [b, mb] = PushOp(o, c.kind);
    EXPECT_EQ(a, (StackID{1, 0}));
    EXPECT_EQ(b, (StackID{2, 1}));
    // The inner push is popped first. Its id {2, 1} names the outer id 1 as its parent.
    PopOp(o, c.kind, b, mb);
    PopOp(o, c.kind, a, ma);
    // Two bytes in all: pushing writes nothing to the list, so what is seen here comes from the
    // two pops.
    EXPECT_EQ(bytes(o), (std::vector<uint8_t>{c.op, c.op}));
  }
}

void popOuterFirst() {
  Ops o;
  auto [a, ma] = PushOp(o, TransStack);
  PushOp(o, TransStack);
  PopOp(o, TransStack, a, ma);
}

void popAfterMacro() {
  Ops o;
  auto m = PushMacro(o);
  // The push happens inside the macro and the pop after its end, so the macro number in ma no
  // longer matches the current one.
  auto [a, ma] = PushOp(o, ClipStack);
  PopMacro(o, m);
  PopOp(o, ClipStack, a, ma);
}

void stopOuterMacroFirst() {
  Ops o;
  auto outer = PushMacro(o);
  PushMacro(o);
  PopMacro(o, outer);
}

TEST(StacksDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(popOuterFirst(), "unbalanced operation");
  EXPECT_DEATH(popAfterMacro(), "stack push and pop must not cross macro boundary");
  EXPECT_DEATH(stopOuterMacroFirst(), "unbalanced operation");
}

// Between BeginMulti and EndMulti a plain Write or a second BeginMulti is fatal; outside such a
// pair WriteMulti and EndMulti are.
TEST(MultiDeathTest, ModeMisuseIsFatal) {
  EXPECT_DEATH(
      {
        Ops o;
        BeginMulti(o);
        Write(o, 1);
      },
      "cannot mix multi ops with single ones");
  EXPECT_DEATH(
      {
        Ops o;
        BeginMulti(o);
        BeginMulti(o);
      },
      "cannot interleave multi ops");
  EXPECT_DEATH(
      {
        Ops o;
        WriteMulti(o, 40);
      },
      "cannot use multi ops in single ops");
  EXPECT_DEATH(
      {
        Ops o;
        EndMulti(o);
      },
      "cannot end non multi ops");
}

TEST(Macro, FillAndCallGoldenBytes) {
  Ops o;
  auto id = PushMacro(o);
  // Taken before the macro header is written, because FillMacro later stores the end position into
  // the header that begins here.
  PC start = PCFor(o);
  Write(o, TypeMacroLen);
  Write(o, TypePaintLen)[0] = TypePaint;
  PopMacro(o, id);
  FillMacro(o, start);
  // The header takes bytes 0 to 8 and the paint op byte 9, so the body runs from (9, 0) to (10,
  // 0). The list refers to itself as the one called.
  AddCall(o, &o, {9, 0}, {10, 0});
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{200, 10, 0, 0, 0, 0, 0, 0, 0,  // macro, end (10, 0)
                                            208,                           // paint
                                            201, 9,  0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(o.Refs().size(), 1u);
  EXPECT_EQ(o.Refs()[0].Get<Ops>(), &o);
}

TEST(Decoders, ClipTransformSaveLoadOpacity) {
  // Opcode, four little-endian signed 32-bit bounds, the outline flag at byte 17 and the shape at
  // byte 18. Four 0xff bytes read as -1.
  uint8_t clip[19] = {218, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 1, 1};
  ClipOp c;
  c.Decode(clip);
  EXPECT_EQ(c.Bounds, image::Rect(-1, 2, 10, 20));
  EXPECT_TRUE(c.Outline);
  EXPECT_EQ(c.Shape, Ellipse);
  // The outline flag must be exactly 1; another non-zero value such as 2 reads as false.
  clip[17] = 2;
  c.Decode(clip);
  EXPECT_FALSE(c.Outline);

  // Push flag, then sx=2, hx=0, ox=3, hy=0, sy=1, oy=0.
  uint8_t tr[26] = {203, 7, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x40, 0x40, 0, 0, 0, 0, 0, 0, 0x80, 0x3f};
  auto [t, push] = DecodeTransform(tr);
  // The push byte is 7 here, so a value other than 1 still counts as a push.
  EXPECT_TRUE(push);
  EXPECT_EQ(t, f32::NewAffine2D(2, 0, 3, 0, 1, 0));

  uint8_t save[5] = {215, 3, 1, 0, 0};
  uint8_t load[5] = {216, 3, 1, 0, 0};
  // 3 + 1 * 256 = 259, which shows that the second byte is not dropped.
  EXPECT_EQ(DecodeSave(save), 259);
  EXPECT_EQ(DecodeLoad(load), 259);
  uint8_t opacity[5] = {205, 0, 0, 0, 0x3f};
  EXPECT_EQ(DecodeOpacity(opacity), 0.5f);
}

TEST(DecodersDeathTest, WrongOpIsFatal) {
  // As long as a transform op, so for DecodeTransform nothing but the opcode 208 is wrong.
  uint8_t paint[26] = {208};
  EXPECT_DEATH(DecodeTransform(paint), "invalid op");
  EXPECT_DEATH(ClipOp().Decode(std::span<const uint8_t>(paint, 18)), "invalid op");
  EXPECT_DEATH(DecodeSave(paint), "invalid op");
}

TEST(Ref, IdentityAndType) {
  int a = 0, b = 0;
  EXPECT_EQ(Ref::Of(&a), Ref::Of(&a));
  // Both ints hold 0, so the difference comes from the address and not from the value.
  EXPECT_NE(Ref::Of(&a), Ref::Of(&b));
  EXPECT_TRUE(Ref().IsNil());
  EXPECT_TRUE(Ref::Of(&a).Is<int>());
  EXPECT_EQ(Ref::Of(&a).Get<float>(), nullptr);
}

}  // namespace
}  // namespace ruvo::internal::ops
