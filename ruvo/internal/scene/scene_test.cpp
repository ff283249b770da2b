/*
 * Sends segments through the builders and decoders and through the byte form, and checks that a
 * decoder dies on a command of another kind.
 */
#include "ruvo/internal/scene/scene.h"

#include <gtest/gtest.h>

namespace ruvo::internal::scene {
namespace {

TEST(Command, EncodesAndDecodesEachKind) {
  Point a{1, 2}, b{3.5f, -4}, c{5, 6}, d{-7, 8.25f};
  Command line = Line(a, b);
  EXPECT_EQ(line.Op(), OpLine);
  // A line fills words 1 to 4, so word 5 is the first that must stay zero.
  EXPECT_EQ(line.words[5], 0u);
  EXPECT_EQ(DecodeLine(line).to, b);
  EXPECT_EQ(DecodeGap(Gap(a, b)).from, a);
  auto q = DecodeQuad(Quad(a, b, c));
  EXPECT_EQ(q.ctrl, b);
  EXPECT_EQ(q.to, c);
  auto cu = DecodeCubic(Cubic(a, b, c, d));
  EXPECT_EQ(cu.ctrl1, c);
  EXPECT_EQ(cu.to, d);

  uint8_t buf[CommandSize];
  EncodeCommand(buf, Cubic(a, b, c, d));
  EXPECT_EQ(buf[0], OpCubic);
  EXPECT_EQ(buf[1], 0);
  // 1.0f little-endian.
  EXPECT_EQ(buf[4], 0x00);
  EXPECT_EQ(buf[7], 0x3f);
  // Equality compares all nine words, so this covers the complete round trip.
  EXPECT_EQ(DecodeCommand(buf), Cubic(a, b, c, d));
}

TEST(CommandDeathTest, DecoderRejectsOtherKinds) {
  EXPECT_DEATH(DecodeLine(Gap({}, {})), "invalid command");
  EXPECT_DEATH(DecodeQuad(Line({}, {})), "invalid command");
}

}  // namespace
}  // namespace ruvo::internal::scene
