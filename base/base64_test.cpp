/*
 * Checks the unpadded URL-safe base64 encoder and decoder against fixed strings and against each
 * other. Known vectors fix the exact text, and random input of many short lengths shows that
 * decoding undoes encoding. The other tests cover the decoder alone: what it skips, which bits it
 * drops and the byte index its errors name.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"

namespace base {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which covers both characters
// that differ from standard base64.
TEST(Base64URLTest, KnownVectors) {
  struct Case {
    Bytes in;
    std::string_view out;
  } cases[] = {
      {B(""), ""},           {B("f"), "Zg"},          {B("fo"), "Zm8"},          {B("foo"), "Zm9v"},
      {B("foob"), "Zm9vYg"}, {B("fooba"), "Zm9vYmE"}, {B("foobar"), "Zm9vYmFy"}, {{0xFB, 0xFF, 0xBF}, "-_-_"},
      {{0xFB, 0xFF}, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.in), c.out);
    auto back = Base64URLDecode(c.out);
    ASSERT_TRUE(back) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in) << c.out;
  }
}

TEST(Base64URLTest, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 cover all three remainders modulo 3, and so each shape of the final group.
  for (size_t n = 0; n < 70; n++) {
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng());
    const std::string enc = Base64URLEncode(b);
    EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos);
    auto back = Base64URLDecode(enc);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b) << n;
  }
}

TEST(Base64URLTest, SkipsLineBreaksAndIgnoresTrailingBits) {
  auto r = Base64URLDecode("Zm9v\r\nYm\nE");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("fooba"));
  // "Zh" leaves non-zero bits after the byte; the lenient decoder drops them.
  r = Base64URLDecode("Zh");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("f"));
  r = Base64URLDecode("\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// At the end of input the decoder reports its read index less the characters held: for "Zm9vY\n"
// that is 6 - 1 = 5, the line break, though the Y is at 4.
TEST(Base64URLTest, ErrorPositions) {
  struct Case {
    std::string_view in;
    size_t pos;
  } cases[] = {
      {"Z", 0},                                         // a final group of one character
      {"Zm9vY", 4},    {"Zm9v\nY", 5}, {"Zm9vY\n", 5},  // the count leads back to the line break
      {"Zm9v=", 4},                                     // padding is refused
      {"Zm9vYg==", 6}, {"Zm+v", 2},                     // standard alphabet
      {"Zm/v", 2},     {"Zm 9v", 2},   {"Zm9v\tYg", 4}, {"\xFF", 0}, {"Zm9vYmFy.", 8},
  };
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.in);
    ASSERT_FALSE(r) << Quote(c.in);
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.pos))
        << Quote(c.in);
  }
}

}  // namespace
}  // namespace base
