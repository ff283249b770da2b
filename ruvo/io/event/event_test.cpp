/*
 * Pins down the small value types of the input packages and the bytes their ops leave in an op
 * list. Tags are tested for identity, enumerations and bit sets for their text, and ops by
 * recording a sequence and decoding it again with the reader. The death tests cover wrong nesting
 * and an empty tag, which end the program instead of returning an error.
 */
#include "ruvo/io/event/event.h"

#include <gtest/gtest.h>

#include <vector>

#include "ruvo/internal/ops/ops.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/semantic/semantic.h"
#include "ruvo/io/system/system.h"

namespace ruvo {
namespace {

namespace iops = internal::ops;

// Inner is the first member of Outer, so both pointers hold the same address and only the static
// type can tell the tags apart. A typed null pointer counts as empty just like the default tag,
// and a tag survives the trip through its reference.
TEST(Tag, SameAddressDifferentTypesAreDifferentTags) {
  struct Inner {
    int x = 0;
  };
  struct Outer {
    Inner inner;
  };
  Outer o;
  event::Tag a(&o), b(&o.inner), c(&o);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.Hash(), c.Hash());
  EXPECT_TRUE(event::Tag().Empty());
  EXPECT_TRUE(event::Tag(static_cast<const Outer*>(nullptr)).Empty());
  EXPECT_EQ(event::Tag::FromRef(a.Ref()), a);
}

TEST(Strings, Enumerations) {
  struct Case {
    std::string got, want;
  };
  // Bit sets join the names of their bits and show unnamed bits as a hexadecimal rest: 256 | 2
  // becomes Press|Kind(0x100). Plain enumerations show an unknown value as a number. ActionRaise
  // adds no text, and a direction other than RTL, such as 3, reads as LTR.
  const Case cases[] = {
      {pointer::Cancel.String(), "Cancel"},
      {(pointer::Press | pointer::Release).String(), "Press|Release"},
      {pointer::Kind{}.String(), ""},
      {pointer::Kind{256 | 2}.String(), "Press|Kind(0x100)"},
      {pointer::String(pointer::Source::Pen), "Pen"},
      {pointer::String(static_cast<pointer::Source>(7)), "Source(7)"},
      {pointer::String(pointer::Priority::Grabbed), "Grabbed"},
      {pointer::String(static_cast<pointer::Priority>(9)), "Priority(9)"},
      {(pointer::ButtonPrimary | pointer::ButtonQuinary).String(), "ButtonPrimary|ButtonQuinary"},
      {pointer::String(pointer::CursorNorthWestSouthEastResize), "NorthWestSouthEastResize"},
      {pointer::String(pointer::CursorDefault), "Default"},
      {pointer::String(static_cast<pointer::Cursor>(26)), "Cursor(26)"},
      {(key::ModCtrl | key::ModShift).String(), "Ctrl-Shift"},
      {key::Modifiers{}.String(), ""},
      {(key::ModCommand | key::ModSuper).String(), "⌘-Super"},
      {key::String(key::State::Release), "Release"},
      {key::String(static_cast<key::State>(3)), "State(3)"},
      {semantic::String(semantic::Switch), "Switch"},
      {semantic::String(static_cast<semantic::ClassOp>(6)), "ClassOp(6)"},
      {(system::ActionMinimize | system::ActionRaise | system::ActionMove).String(),
       "ActionMinimize|ActionMove"},
      {system::RTL.String(), "RTL"},
      {system::TextDirection{3}.String(), "LTR"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Contain asks for all the bits of its argument, so one button does not contain a pair that
// includes it.
TEST(Values, ContainUnionProgression) {
  EXPECT_TRUE((pointer::ButtonPrimary | pointer::ButtonSecondary).Contain(pointer::ButtonPrimary));
  EXPECT_FALSE(pointer::ButtonPrimary.Contain(pointer::ButtonPrimary | pointer::ButtonSecondary));
  EXPECT_TRUE((key::ModCtrl | key::ModAlt).Contain(key::ModAlt));
  EXPECT_EQ((pointer::ScrollRange{0, 0}.Union({-5, 3})), (pointer::ScrollRange{-5, 3}));
  EXPECT_EQ(system::RTL.Progression(), system::TowardOrigin);
  EXPECT_EQ(system::LTR.Progression(), system::FromOrigin);
  pointer::Event mouse;
  EXPECT_EQ(mouse.Pressure, 0);
  EXPECT_EQ(mouse.Tilt, f32::Point{});
  EXPECT_EQ(mouse.Rotation, 0);
  EXPECT_FALSE(mouse.Eraser);
}

// The bytes of every op of a list, with the number of references of each.
std::vector<std::pair<std::vector<uint8_t>, size_t>> readOps(const op::Ops& o) {
  iops::Reader r;
  r.Reset(&o.Internal);
  // The bytes are copied into vectors so that the whole list can be compared with one ==.
  std::vector<std::pair<std::vector<uint8_t>, size_t>> got;
  while (auto e = r.Decode()) got.push_back({{e->Data.begin(), e->Data.end()}, e->Refs.size()});
  return got;
}

// The expected rows follow the order of recording. A pass area takes two of them, 211 for the push
// and 212 for the pop.
TEST(Ops, Encodings) {
  int widget = 0;
  op::Ops o;
  event::Op(o, &widget);
  key::InputHintOp{&widget, key::HintEmail}.Add(o);
  auto pass = pointer::PassOp{}.Push(o);
  pass.Pop();
  pointer::AddCursor(o, pointer::CursorGrab);
  semantic::LabelOp{"name"}.Add(o);
  semantic::Add(o, semantic::Editor);
  semantic::SelectedOp{true}.Add(o);
  semantic::EnabledOp{false}.Add(o);
  system::ActionInputOp{system::ActionMove}.Add(o);
  using V = std::vector<uint8_t>;
  // The first byte is the op's type and the rest its arguments; the number beside it counts
  // references. The label's text travels as a reference, which is why its row has one byte and a
  // count of 1.
  const std::vector<std::pair<V, size_t>> want = {
      {V{213}, 1}, {V{214, 3}, 1}, {V{211}, 0},    {V{212}, 0},    {V{220, 9}, 0},
      {V{223}, 1}, {V{225, 3}, 0}, {V{226, 1}, 0}, {V{227, 0}, 0}, {V{228, 128}, 0},
  };
  EXPECT_EQ(readOps(o), want);
  // The Input op is recorded first, so its tag must be the list's first reference.
  EXPECT_EQ(o.Internal.Refs()[0], event::Tag(&widget).Ref());
}

TEST(OpsDeathTest, PassStackMisuse) {
  // Popping a while b is still open breaks the last-in, first-out order.
  EXPECT_DEATH(
      {
        op::Ops o;
        auto a = pointer::PassOp{}.Push(o);
        auto b = pointer::PassOp{}.Push(o);
        a.Pop();
        b.Pop();
      },
      "unbalanced operation");
  // Here the push lies outside the macro and the pop inside it, so replaying the macro alone would
  // pop something it never pushed.
  EXPECT_DEATH(
      {
        op::Ops o;
        auto a = pointer::PassOp{}.Push(o);
        auto m = op::Record(o);
        a.Pop();
        m.Stop();
      },
      "stack push and pop must not cross macro boundary");
  EXPECT_DEATH(
      {
        op::Ops o;
        event::Op(o, event::Tag());
      },
      "internal error: nil tag");
}

TEST(Transfer, StringReaderReadsOnce) {
  auto r = transfer::StringReader("hello");
  auto all = transfer::ReadAll(*r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello");
  r->Close();
  // After Close a read yields a false result, even with an empty buffer that asks for no bytes.
  EXPECT_FALSE(r->Read(std::span<uint8_t>()));
}

}  // namespace
}  // namespace ruvo
