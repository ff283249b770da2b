/*
 * Pins the key table and the record builders to literal values, so that a changed code, flag or
 * rounding shows as a failed comparison. The key table is written out a second time in another
 * shape, as runs of consecutive codes, and compared with the real one over the whole 16-bit range.
 * The record tests compare whole structs through their operator==, so a stray flag or member fails
 * as well. The move tests check chosen cases first, then take each column and row of several
 * desktops through the conversion and back.
 */
#include "server/internal/input/sendinput/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kavrin::input::sendinput {
namespace {

using ::testing::ElementsAre;

// The expected table, written as runs of consecutive codes.
std::map<uint16_t, winKey> expectedKeys() {
  std::map<uint16_t, winKey> m;
  // Gives consecutive codes from `first` on to the listed virtual keys: run(11, {0x30, 0xBD}) sets
  // 11 to 0x30 and 12 to 0xBD. One flag covers the whole run, so plain and extended keys need
  // separate runs.
  auto run = [&](uint16_t first, std::initializer_list<uint16_t> vks, bool extended = false) {
    uint16_t code = first;
    for (uint16_t vk : vks) m[code++] = {vk, extended};
  };
  // For ranges where code and virtual key rise together: span(2, 10, 0x31) ends with 10 at 0x39.
  // Digit 0 follows as code 11 but has the lower virtual key 0x30, so it opens the next run
  // instead.
  auto span = [&](uint16_t first, uint16_t last, uint16_t firstVk) {
    for (uint16_t c = first; c <= last; ++c) m[c] = {static_cast<uint16_t>(firstVk + (c - first)), false};
  };
  run(1, {0x1B});
  span(2, 10, 0x31);
  run(11, {0x30, 0xBD, 0xBB, 0x08, 0x09});
  // The virtual key of a letter equals its ASCII capital, so 'Q' here matches 0x51 in the table.
  run(16, {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 0xDB, 0xDD, 0x0D, 0xA2});
  run(30, {'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', 0xBA, 0xDE, 0xC0, 0xA0, 0xDC});
  run(44, {'Z', 'X', 'C', 'V', 'B', 'N', 'M', 0xBC, 0xBE, 0xBF, 0xA1, 0x6A, 0xA4, 0x20, 0x14});
  span(59, 68, 0x70);
  run(69, {0x90, 0x91, 0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61, 0x62, 0x63, 0x60, 0x6E});
  run(87, {0x7A, 0x7B});
  run(96, {0x0D, 0xA3, 0x6F}, true);
  // Codes 99 and 101 have no key, which splits the extended keys from 96 to 111 into three runs.
  run(100, {0xA5}, true);
  run(102, {0x24, 0x26, 0x21, 0x25, 0x27, 0x23, 0x28, 0x22, 0x2D, 0x2E}, true);
  run(125, {0x5B, 0x5C}, true);
  span(183, 189, 0x7C);
  return m;
}

TEST(KeyTableTest, EveryCodeMapsAsExpectedAndNoOther) {
  const auto want = expectedKeys();
  ASSERT_EQ(want.size(), 108U);
  // A repeated code would be dropped by emplace, so a full count also shows that the codes in the
  // array are distinct.
  EXPECT_EQ(linuxToWin().size(), 108U);
  // The counter is wider than a code: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    auto it = want.find(static_cast<uint16_t>(code));
    auto got = linuxToWin().find(static_cast<uint16_t>(code));
    if (it == want.end()) {
      ASSERT_EQ(got, linuxToWin().end()) << "code " << code << " should be unmapped";
    } else {
      // Ends the test on a missing code, because the next line dereferences `got`.
      ASSERT_NE(got, linuxToWin().end()) << "code " << code;
      EXPECT_EQ(got->second, it->second) << "code " << code;
    }
  }
}

TEST(KeyRecordTest, Cases) {
  struct {
    uint16_t code;
    bool pressed;
    // In the order wVk, wScan, dwFlags; wScan stays 0 because the key is named by its virtual key.
    keyRecord want;
  } const cases[] = {
      {28, true, {0x0D, 0, 0}},                     // Enter
      {96, true, {0x0D, 0, keyeventfExtendedkey}},  // keypad Enter
      {96, false, {0x0D, 0, keyeventfExtendedkey | keyeventfKeyup}},
      {55, true, {0x6A, 0, 0}},                      // keypad *: not extended
      {71, false, {0x67, 0, keyeventfKeyup}},        // keypad 7
      {126, true, {0x5C, 0, keyeventfExtendedkey}},  // right Windows key
  };
  for (const auto& c : cases) {
    auto r = keyPressRecord(c.code, c.pressed);
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ(*r, c.want) << c.code;
  }
  // 0 and 190 lie just outside the table's ends, the others in the gaps between its runs.
  for (uint16_t code : {0, 84, 99, 101, 112, 127, 190}) {
    auto r = keyPressRecord(code, true);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().message(), fmt::format("unmapped keycode: {}", code));
  }
}

TEST(TextRecordsTest, UnicodeUnitsDownThenUp) {
  EXPECT_TRUE(textRecords("").empty());
  constexpr uint32_t down = keyeventfUnicode, up = keyeventfUnicode | keyeventfKeyup;
  // The second character takes two UTF-8 bytes but one UTF-16 unit, 0xE9, so it gives one down and
  // up pair, not two.
  EXPECT_THAT(textRecords("a\xC3\xA9"), ElementsAre(keyRecord{0, 'a', down}, keyRecord{0, 'a', up},
                                                    keyRecord{0, 0xE9, down}, keyRecord{0, 0xE9, up}));
  // Beyond U+FFFF: a surrogate pair, each unit down then up.
  EXPECT_THAT(textRecords("\U0001F3A8"), ElementsAre(keyRecord{0, 0xD83C, down}, keyRecord{0, 0xD83C, up},
                                                     keyRecord{0, 0xDFA8, down}, keyRecord{0, 0xDFA8, up}));
  // An invalid byte and an encoded surrogate become U+FFFD.
  EXPECT_THAT(textRecords("\xFF"), ElementsAre(keyRecord{0, 0xFFFD, down}, keyRecord{0, 0xFFFD, up}));
  // These bytes encode U+D800, which UTF-8 does not allow. Just the first record is compared, so
  // the number of replacement characters is left open.
  EXPECT_EQ(textRecords("\xED\xA0\x80").front().wScan, 0xFFFD);
}

TEST(MouseRecordsTest, ButtonsAndWheel) {
  EXPECT_EQ(mouseButtonFlagsFor(1).value(), (mouseButtonFlags{0x0002, 0x0004, 1}));
  EXPECT_EQ(mouseButtonFlagsFor(2).value(), (mouseButtonFlags{0x0008, 0x0010, 2}));
  EXPECT_EQ(mouseButtonFlagsFor(4).value(), (mouseButtonFlags{0x0020, 0x0040, 4}));
  // 3 and 5 are the bits of two buttons together; a call names a single button, so they are
  // refused like unknown bits.
  for (uint8_t b : {0, 3, 5, 8, 0xAB}) {
    auto r = mouseButtonFlagsFor(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("invalid mouse button: 0x{:02x}", b));
  }

  EXPECT_TRUE(wheelNotches(0, mouseeventfWheel).empty());
  EXPECT_THAT(wheelNotches(2, mouseeventfWheel),
              ElementsAre(mouseRecord{0, 0, 120, 0x0800}, mouseRecord{0, 0, 120, 0x0800}));
  // mouseData is unsigned, so an amount of -120 appears as its two's complement, 0xFFFFFF88.
  EXPECT_THAT(wheelNotches(-1, mouseeventfHwheel), ElementsAre(mouseRecord{0, 0, 0xFFFFFF88, 0x1000}));
  // 0xC001 is absolute 0x8000, virtual desktop 0x4000 and move 0x0001.
  EXPECT_EQ(absoluteRecord(65535, 7), (mouseRecord{65535, 7, 0, 0xC001}));
}

TEST(RawMoveTest, Cases) {
  const virtualDesktop twoScreens = pickDesktop(3840, 1080, -1920, 0, 1920, 1080);
  EXPECT_EQ(twoScreens, (virtualDesktop{-1920, 0, 3840, 1080}));
  // One missing size discards the whole virtual rectangle, so the origin 5, 5 goes too and the
  // primary screen starts at 0, 0.
  EXPECT_EQ(pickDesktop(0, 1080, 5, 5, 1280, 720), (virtualDesktop{0, 0, 1280, 720}));

  struct {
    const char* name;
    int32_t cx, cy;
    int16_t dx, dy;
    virtualDesktop desk;
    // The addend in the expected values is the divisor less 1, which makes the division round up:
    // 110 * 65535 / 1919 is about 3756.6 and gives 3757.
    std::optional<mouseRecord> want;
  } const cases[] = {
      {"inside",
       100,
       100,
       10,
       -20,
       {0, 0, 1920, 1080},
       mouseRecord{(110 * 65535 + 1918) / 1919, (80 * 65535 + 1078) / 1079, 0, 0xC001}},
      {"past the right edge",
       1900,
       500,
       100,
       0,
       {0, 0, 1920, 1080},
       mouseRecord{65535, (500 * 65535 + 1078) / 1079, 0, 0xC001}},
      {"past the top-left of a desktop left of the primary", -1900, 10, -100, -50, twoScreens,
       mouseRecord{0, 0, 0, 0xC001}},
      {"last pixel of a shifted desktop", 1919, 1079, 0, 0, twoScreens, mouseRecord{65535, 65535, 0, 0xC001}},
      {"one pixel wide", 0, 0, 5, 5, {0, 0, 1, 1080}, std::nullopt},
      {"empty", 0, 0, 5, 5, {0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawMoveRecord(c.cx, c.cy, c.dx, c.dy, c.desk), c.want) << c.name;
  }
}

// The system turns a normalised position n back into origin + n * size / 65536
// pixels, rounded down: every pixel of a desktop must come back as itself.
TEST(RawMoveTest, EveryPixelMapsBackToItself) {
  // Covers an origin at zero, a negative origin, a large desktop, and 2 by 2, the smallest size
  // that still yields a record.
  for (const virtualDesktop desk : {virtualDesktop{0, 0, 1280, 720}, virtualDesktop{-1920, -200, 3840, 1280},
                                    virtualDesktop{0, 0, 2, 2}, virtualDesktop{0, 0, 7680, 4320}}) {
    // Collected rather than asserted one by one, so that a failure lists the wrong pixels of a
    // desktop together.
    std::vector<std::string> misses;
    for (int32_t x = desk.x; x < desk.x + desk.width; x++) {
      auto r = rawMoveRecord(x, desk.y, 0, 0, desk);
      ASSERT_TRUE(r);
      // Pixel 1 of 1280 is sent as 52, from 51.24 rounded up, and 52 * 1280 / 65536 is 1.02, so 1
      // again. A truncated 51 would give 0.996 and land on pixel 0.
      const int64_t back = desk.x + int64_t{r->dx} * desk.width / 65536;
      if (back != x) misses.push_back(std::to_string(x) + " -> " + std::to_string(back));
    }
    // The two axes are converted independently, so one sweep along each edge stands for the full
    // grid.
    for (int32_t y = desk.y; y < desk.y + desk.height; y++) {
      auto r = rawMoveRecord(desk.x, y, 0, 0, desk);
      ASSERT_TRUE(r);
      const int64_t back = desk.y + int64_t{r->dy} * desk.height / 65536;
      if (back != y) misses.push_back("row " + std::to_string(y) + " -> " + std::to_string(back));
    }
    EXPECT_THAT(misses, ::testing::IsEmpty()) << desk.width << "x" << desk.height;
  }
}

}  // namespace
}  // namespace kavrin::input::sendinput
