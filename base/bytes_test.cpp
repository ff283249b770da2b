/*
 * Checks the byte helpers by writing known values and reading them back, by reading past the end,
 * and by looking at the memory around a wiped range. The expected bytes are spelled out, so a
 * mistake made alike in a store and its load would still show. The last test follows a secret
 * buffer through copy, move and assignment.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(BytesTest, WriterLayoutsAndReaderRoundTrip) {
  ByteWriter w;
  w.U8(0x01).LE16(0x0203).LE32(0x04050607).LE64(0x08090A0B0C0D0E0FULL);
  w.BE16(0x0203).BE32(0x04050607).BE64(0x08090A0B0C0D0E0FULL).Raw(std::string_view("xy"));
  const Bytes want{0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x0F, 0x0E, 0x0D, 0x0C,
                   0x0B, 0x0A, 0x09, 0x08, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 'x',  'y'};
  ASSERT_EQ(w.bytes(), want);

  ByteReader r(want);
  uint8_t u8 = 0;
  uint16_t a16 = 0, b16 = 0;
  uint32_t a32 = 0, b32 = 0;
  uint64_t a64 = 0, b64 = 0;
  ByteView tail;
  // The && chain runs left to right, so the reads follow the order of the writes; Take(2) gets the
  // final "xy".
  ASSERT_TRUE(r.U8(u8) && r.LE16(a16) && r.LE32(a32) && r.LE64(a64) && r.BE16(b16) && r.BE32(b32) &&
              r.BE64(b64) && r.Take(2, tail));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(a16, 0x0203);
  EXPECT_EQ(b16, 0x0203);
  EXPECT_EQ(a32, 0x04050607u);
  EXPECT_EQ(b32, 0x04050607u);
  EXPECT_EQ(a64, 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(b64, 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], 'x');
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.failed());
}

TEST(BytesTest, ShortReadFailsAndStaysFailed) {
  const Bytes b{0xAA, 0xBB, 0xCC};
  ByteReader r(b);
  uint16_t v16 = 0x1234;
  ASSERT_TRUE(r.Skip(2));
  EXPECT_EQ(r.position(), 2u);
  // One of three bytes is left, too few for two.
  EXPECT_FALSE(r.LE16(v16));
  EXPECT_EQ(v16, 0x1234);  // untouched
  EXPECT_TRUE(r.failed());
  uint8_t v8 = 0;
  EXPECT_FALSE(r.U8(v8));  // a byte is left, but the reader has failed
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.rest().empty());

  ByteReader huge(b);
  ByteView out;
  EXPECT_FALSE(huge.Take(SIZE_MAX, out));  // no overflow in the bounds check
  EXPECT_TRUE(out.empty());
}

TEST(BytesTest, WipeZeroes) {
  uint8_t buf[16];
  for (auto& c : buf) c = 0xA5;
  // Wiping bytes 4 to 11 of 16 leaves a border on both sides that would show a write out of range.
  Wipe(buf + 4, 8);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0 : 0xA5) << i;
  Wipe(nullptr, 0);
}

TEST(BytesTest, SecretBytesCopiesMovesAndClears) {
  const Bytes key{1, 2, 3, 4};
  SecretBytes a{ByteView(key)};
  SecretBytes b = a;
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b[3], 4);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined as empty
  EXPECT_EQ(c.size(), 4u);
  b = c;
  // b was copied from c, so clearing c must not reach it.
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(b[0], 1);
  b = SecretBytes(2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], 0);
}

}  // namespace
}  // namespace base
