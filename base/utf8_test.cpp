/*
 * Tests the UTF-8 helpers with byte tables at the edges of the encoding, then with random bytes
 * checked against expectations built from DecodeRune. Since DecodeRune decides where units begin,
 * its own table comes first and the random test takes its results as given.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"

namespace base {
namespace {

using namespace std::string_view_literals;

TEST(UTF8Test, DecodeRune) {
  // The sv suffix keeps the length, so "\0"sv is one byte and not an empty string. A literal is
  // split before a letter such as a, because a hex escape takes in the hex digits that follow it.
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {""sv, kRuneError, 0},
      {"a"sv, 'a', 1},
      {"\0"sv, 0, 1},
      {"\xC2\x80"sv, 0x80, 2},
      {"\xDF\xBF"sv, 0x7FF, 2},
      {"\xE0\xA0\x80"sv, 0x800, 3},
      {"\xEF\xBF\xBD"sv, 0xFFFD, 3},
      {"\xF0\x9F\x98\x80rest"sv, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4},
      // Overlong forms, surrogates, values past U+10FFFF, stray and truncated bytes.
      {"\xC0\x80"sv, kRuneError, 1},
      {"\xC1\xBF"sv, kRuneError, 1},
      {"\xE0\x9F\xBF"sv, kRuneError, 1},
      {"\xF0\x8F\xBF\xBF"sv, kRuneError, 1},
      {"\xED\xA0\x80"sv, kRuneError, 1},
      {"\xED\xBF\xBF"sv, kRuneError, 1},
      {"\xF4\x90\x80\x80"sv, kRuneError, 1},
      {"\xF5\x80\x80\x80"sv, kRuneError, 1},
      {"\xFF"sv, kRuneError, 1},
      {"\x80"sv, kRuneError, 1},
      {"\xE6\x97"sv, kRuneError, 1},
      {"\xF0\x9F\x98"sv, kRuneError, 1},
      {"\xE6\x97"
       "a"sv,
       kRuneError, 1},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so a size left unwritten fails, also for the empty input
    // that must set 0.
    size_t size = 99;
    EXPECT_EQ(DecodeRune(c.in, size), c.rune) << Quote(c.in);
    EXPECT_EQ(size, c.size) << Quote(c.in);
  }
}

TEST(UTF8Test, AppendRuneRoundTripsAndReplacesNonCodePoints) {
  // Both sides of each change in encoded length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000) and of the surrogate gap.
  for (char32_t r : std::initializer_list<char32_t>{0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF,
                                                    0x10000, 0x10FFFF}) {
    std::string s;
    AppendRune(s, r);
    size_t size = 0;
    EXPECT_EQ(DecodeRune(s, size), r);
    EXPECT_EQ(size, s.size());
  }
  for (char32_t r : std::initializer_list<char32_t>{0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(UTF8Test, RuneCountAndValidity) {
  struct Case {
    std::string_view in;
    size_t count;
    bool valid;
  } cases[] = {
      {""sv, 0, true},
      {"abc"sv, 3, true},
      {"日本語"sv, 3, true},
      {"a😀b"sv, 3, true},
      {"\xEF\xBF\xBD"sv, 1, true},  // an encoded U+FFFD is valid
      {"\xFF\xFE"sv, 2, false},
      {"a\xE6\x97"sv, 3, false},  // truncated: each byte counts
      {"\xF0\x9F\x98"sv, 3, false},
      {"\xED\xA0\x80"sv, 3, false},  // encoded surrogate
      {"\xC0\xAF"sv, 2, false},
      {"ok\x80"sv, 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
}

TEST(UTF8Test, ToValidUTF8ReplacesEachRunOnce) {
  // Neighbouring invalid bytes share one replacement, but valid text between them starts a new
  // run. An encoded U+FFFD is valid, so it is copied and only the 0xFF after it becomes a question
  // mark.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {""sv, ""sv},
      {"plain"sv, "plain"sv},
      {"a\xFF\xFE"
       "b"sv,
       "a?b"sv},
      {"a\xFF"
       "b\xFE"sv,
       "a?b?"sv},
      {"\xED\xA0\x80"sv, "?"sv},
      {"\xEF\xBF\xBD\xFF"sv, "\xEF\xBF\xBD?"sv},
      {"日\xE6\x97本"sv, "日?本"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in, "?"), c.want) << Quote(c.in);
  EXPECT_EQ(ToValidUTF8("x\xFFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(ToValidUTF8("\xFF", ""), "");
}

TEST(UTF8Test, TruncateUTF8AtEveryBoundaryOfAFourByteRune) {
  const std::string_view s = "a😀b";  // 1 + 4 + 1 bytes
  // The index is the byte limit: 2, 3 and 4 fall inside the rune and go back to a, 5 lets it
  // through, and 7 is past the six-byte end.
  const std::string_view want[] = {"", "a", "a", "a", "a", "a😀", "a😀b", "a😀b"};
  for (size_t max = 0; max < std::size(want); max++) {
    EXPECT_EQ(TruncateUTF8(s, max), want[max]) << max;
  }
  EXPECT_EQ(TruncateUTF8(s, 1000), s);
}

TEST(UTF8Test, TruncateUTF8KeepsInvalidBytesAsUnits) {
  // F0 9F 98 lacks its fourth byte, so the lead decodes with size 1 and the cut at 2 stands. E6 97
  // A5 is a whole rune, so a limit of 4 drops back to ab.
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"\xFF\xFF\xFF"sv, 2, "\xFF\xFF"sv},
      {"\xF0\x9F\x98"sv, 2, "\xF0\x9F"sv},  // not a rune: three separate bytes
      {"ab\xE6\x97\xA5"sv, 4, "ab"sv},
      {"ab\xE6\x97\xA5"sv, 5, "ab\xE6\x97\xA5"sv},
      {"\x80\x80\x80\x80"
       "a"sv,
       3, "\x80\x80\x80"sv},
      {"xy\xC3"sv, 3, "xy\xC3"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
}

TEST(UTF8Test, TruncateRunes) {
  EXPECT_EQ(TruncateRunes("a😀b", 0), "");
  EXPECT_EQ(TruncateRunes("a😀b", 1), "a");
  EXPECT_EQ(TruncateRunes("a😀b", 2), "a😀");
  EXPECT_EQ(TruncateRunes("a😀b", 3), "a😀b");
  EXPECT_EQ(TruncateRunes("a😀b", 9), "a😀b");
  // 0xFF is the first unit; 0xE6 is the second by itself, because z after 0x97 breaks the
  // sequence.
  EXPECT_EQ(TruncateRunes("\xFF\xE6\x97"
                          "z",
                          2),
            "\xFF\xE6");
}

TEST(UTF8Test, TrimASCIISpace) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \tab c\r\n", "ab c"},
      {"x", "x"},
      // Only ASCII white space: a no-break space and invalid bytes stay.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimASCIISpace(c.in), c.want) << Quote(c.in);
}

TEST(UTF8Test, UTF16SurrogatePairs) {
  EXPECT_EQ(ToUTF16("a😀é"), u"a\xD83D\xDE00\x00E9");
  EXPECT_EQ(ToUTF16("\xFF"), u"\xFFFD");
  EXPECT_EQ(ToUTF16(""), u"");
  EXPECT_EQ(FromUTF16(u"a\xD83D\xDE00\x00E9"), "a😀é");
  EXPECT_EQ(FromUTF16(u"\xDBFF\xDFFF"), "\xF4\x8F\xBF\xBF");
  // Unpaired surrogates each become U+FFFD.
  EXPECT_EQ(FromUTF16(u"\xD800"
                      "a"),
            "\xEF\xBF\xBD"
            "a");
  // A low surrogate before a high one is no pair, so each half is replaced.
  EXPECT_EQ(FromUTF16(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(FromUTF16(u"x\xD83D"), "x\xEF\xBF\xBD");
  // The last string holds U+10000, the first rune that needs a pair, and U+FFFF, the last that
  // does not.
  for (std::string_view s : {"", "ascii", "日本語", "😀😀", "\xF0\x90\x80\x80\xEF\xBF\xBF"}) {
    EXPECT_EQ(FromUTF16(ToUTF16(s)), s);
  }
}

// Random bytes, biased towards UTF-8 lead and continuation bytes, against
// walks that use DecodeRune alone.
TEST(UTF8Test, RandomInputAgreesWithDecodeRune) {
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  const uint8_t pool[] = {'a',  0x7F, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED,
                          0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0};
  for (int iter = 0; iter < 3000; iter++) {
    std::string s(rng() % 12, '\0');
    for (auto& c : s) c = char(rng() % 3 == 0 ? rng() % 256 : pool[rng() % std::size(pool)]);
    std::vector<size_t> starts;  // where each rune begins, then the end
    for (size_t i = 0, w = 0; i < s.size(); i += w) {
      starts.push_back(i);
      DecodeRune(std::string_view(s).substr(i), w);
    }
    EXPECT_EQ(RuneCount(s), starts.size());
    // Added only after the count is compared, since the end is no rune start. It closes the last
    // slice below and is itself a valid place to cut.
    starts.push_back(s.size());
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(s)));
    // Through UTF-16 each invalid byte becomes its own U+FFFD.
    std::string each;
    for (size_t k = 0; k + 1 < starts.size(); k++) {
      const std::string_view rune = std::string_view(s).substr(starts[k], starts[k + 1] - starts[k]);
      each.append(ValidUTF8(rune) ? rune : "\xEF\xBF\xBD");
    }
    EXPECT_EQ(FromUTF16(ToUTF16(s)), each) << Quote(s);
    for (size_t max = 0; max <= s.size() + 1; max++) {
      // The starts ascend, so the last one not above max wins: with starts 0, 1, 5 and max 4 the
      // cut is at 1.
      size_t want = 0;
      for (size_t b : starts) {
        if (b <= max) want = b;
      }
      EXPECT_EQ(TruncateUTF8(s, max).size(), want) << Quote(s) << " " << max;
    }
  }
}

}  // namespace
}  // namespace base
