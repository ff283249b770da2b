/*
 * Checks the X11 translations and the pixel arithmetic against fixed cases, many of them at the
 * edges of an accepted range, and needs no display. Text and positions are also taken there and
 * back, since the two directions must undo each other.
 */
#include "server/internal/input/x11/keymap.h"

#include <gtest/gtest.h>

namespace kavrin::input::x11 {
namespace {

TEST(KeymapTest, KeycodesAreLinuxCodesPlusEight) {
  struct {
    uint16_t linux;
    std::optional<uint8_t> x;
  } const cases[] = {
      {1, 9},               // Escape
      {30, 38},             // A
      {29, 37},             // left Ctrl
      {96, 104},            // keypad Enter
      {125, 133},           // left Meta
      {247, 255},           // the last code X can carry
      {0, std::nullopt},    // KEY_RESERVED
      {248, std::nullopt},  // beyond X's 255
      {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xKeycode(c.linux), c.x) << c.linux;
}

TEST(KeymapTest, LettersOfLinuxLetterKeys) {
  struct {
    uint16_t linux;
    char letter;
  } const cases[] = {
      {16, 'q'}, {25, 'p'}, {30, 'a'}, {38, 'l'}, {44, 'z'}, {50, 'm'}, {15, 0},  // Tab
      {26, 0},                                                                    // left brace, after P
      {39, 0},                                                                    // semicolon, after L
      {51, 0},                                                                    // comma, after M
      {2, 0},                                                                     // digit 1
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(letterForLinuxCode(c.linux), c.letter) << c.linux;
}

TEST(KeymapTest, KeysymsForText) {
  struct {
    char32_t rune;
    unsigned long keysym;
  } const cases[] = {
      {U'a', 0x61},
      {U' ', 0x20},
      {U'~', 0x7E},
      {U'\u00E9', 0xE9},
      {U'\u00A0', 0xA0},
      {U'\u00FF', 0xFF},
      {U'\n', 0xFF0D},
      {U'\r', 0xFF0D},
      {U'\t', 0xFF09},
      {U'\b', 0xFF08},
      {0x1B, 0xFF1B},
      {0x7F, 0xFFFF},
      {0x85, 0x01000085},
      {0x0100, 0x01000100},
      {U'\u65E5', 0x010065E5},
      {U'\u20AC', 0x010020AC},
      {U'\U0001F3A8', 0x0101F3A8},
      {0xFFFD, 0x0100FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keysymForRune(c.rune), c.keysym) << std::hex << static_cast<uint32_t>(c.rune);
    // Carriage return and newline share the Return keysym, so the way back can give only one of
    // them, the newline.
    const char32_t back = c.rune == U'\r' ? U'\n' : c.rune;
    EXPECT_EQ(runeForKeysym(c.keysym), back) << std::hex << c.keysym;
  }
  // Keysyms that type no character.
  EXPECT_EQ(runeForKeysym(0), 0U);
  EXPECT_EQ(runeForKeysym(0xFFE1), 0U);  // Shift_L
  // This is 0x01000000 + 0x110000, one past the last Unicode code point.
  EXPECT_EQ(runeForKeysym(0x01110000), 0U);
}

TEST(KeymapTest, Buttons) {
  EXPECT_EQ(xButton(1), 1U);
  EXPECT_EQ(xButton(2), 3U);
  EXPECT_EQ(xButton(4), 2U);
  // The device values are single bits, so 3, left and right together, is not a button. int{b}
  // makes a failure print a number instead of a character.
  for (uint8_t b : {0, 3, 5, 8, 255}) EXPECT_EQ(xButton(b), std::nullopt) << int{b};
}

TEST(KeymapTest, AbsolutePositions) {
  struct {
    uint16_t v;
    int32_t size;
    int32_t pixel;
  } const cases[] = {
      {0, 1920, 0},  {65535, 1920, 1919}, {32768, 1920, 960}, {32768, 1080, 540},  {65535, 1, 0},
      {65535, 0, 0}, {1, 2, 0},           {32768, 2, 1},      {65535, 5760, 5759},
  };
  // On two pixels, 32768 is the first value to reach pixel 1: 32768 + 32767 = 65535, which divides
  // to exactly 1. Sizes 0 and 1 have no range to scale over and give pixel 0 even for 65535.
  for (const auto& c : cases) EXPECT_EQ(absoluteToPixel(c.v, c.size), c.pixel) << c.v << " of " << c.size;

  // A pixel expressed in the normalised range (truncating) comes back to itself.
  for (int32_t size : {2, 3, 1080, 1920, 7680}) {
    for (int32_t p = 0; p < size; ++p) {
      const auto v = static_cast<uint16_t>(int64_t{p} * 65535 / (size - 1));
      // An assertion rather than an expectation, so that a rounding mistake stops at the first bad
      // pixel instead of reporting thousands.
      ASSERT_EQ(absoluteToPixel(v, size), p) << p << " of " << size;
    }
  }
}

}  // namespace
}  // namespace kavrin::input::x11
