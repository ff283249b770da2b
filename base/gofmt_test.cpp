/*
 * Checks the text helpers of base/gofmt.cpp, and the IsPrint they rely on, against fixed expected
 * results. Most tests walk a local table, call one formatter per row and compare the whole text,
 * so a new case is one more row. Quote and QuoteRune choose between a literal character and an
 * escape through IsPrint, which is why it has its own test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The sv suffix keeps embedded NULs: "\0\x01\x1b\x1f"sv has length 4, where a conversion from
// const char* would stop at length 0. ED A0 80 would encode a surrogate, which UTF-8 forbids, so
// each byte gets its own escape.
TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {""sv, R"("")"sv},
      {"hello, world"sv, R"("hello, world")"sv},
      {"a\"b\\c'd"sv, R"("a\"b\\c'd")"sv},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
      {"\0\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"sv},
      {"\x7F"sv, R"("\x7f")"sv},
      // Invalid bytes, one escape each; an encoded U+FFFD is printable.
      {"\xFF"sv, R"("\xff")"sv},
      {"a\xC3"sv, R"("a\xc3")"sv},
      {"\xED\xA0\x80"sv, R"("\xed\xa0\x80")"sv},
      {"\xC0\x80"sv, R"("\xc0\x80")"sv},
      {"\xEF\xBF\xBD"sv, "\"\xEF\xBF\xBD\""sv},
      // Printable non-ASCII stays as it is.
      {"héllo 日本 😀"sv, "\"héllo 日本 😀\""sv},
      {"\xE2\x80\xA8"sv, R"("\u2028")"sv},  // line separator
      {"\xE2\x80\xA9"sv, R"("\u2029")"sv},
      {"\xC2\x85"sv, R"("\u0085")"sv},      // C1 control
      {"\xC2\xA0"sv, R"("\u00a0")"sv},      // no-break space
      {"\xC2\xAD"sv, R"("\u00ad")"sv},      // soft hyphen (format)
      {"\xE2\x80\x8B"sv, R"("\u200b")"sv},  // zero width space
      {"\xEF\xBB\xBF"sv, R"("\ufeff")"sv},  // byte order mark
      {"\xE3\x80\x80"sv, R"("\u3000")"sv},  // ideographic space
      {"\xCD\xB8"sv, R"("\u0378")"sv},      // unassigned
      {"\xEE\x80\x80"sv, R"("\ue000")"sv},  // private use
      {"\xEF\xBF\xBE"sv, R"("\ufffe")"sv},  // noncharacter
      {"\xF3\xB0\x80\x80"sv, R"("\U000f0000")"sv},
      {"\xF3\xA0\x80\x81"sv, R"("\U000e0001")"sv},  // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Here ' is escaped and " is not, the reverse of Quote. Surrogates and values above 0x10FFFF
// become U+FFFD before escaping, and that is printable, so it appears as itself.
TEST(QuoteTest, QuoteRune) {
  struct Case {
    char32_t in;
    std::string_view want;
  } cases[] = {
      {'A', "'A'"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
      {'\\', R"('\\')"},
      {'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0x2028, R"('\u2028')"},
      {0x1F600, "'😀'"},
      {0x110000, "'\xEF\xBF\xBD'"},
      {0xD800, "'\xEF\xBF\xBD'"},
      {0xE0001, R"('\U000e0001')"},
  };
  // C++20 deletes char32_t output to char streams, hence the cast; a failure shows the code point
  // as a number.
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << uint32_t(c.in);
}

TEST(IsPrintTest, Categories) {
  for (char32_t r :
       std::initializer_list<char32_t>{0x20, 'a', '~', 0xE9, 0x4E00, 0x1F600, 0xFFFD, 0x0301, 0x1D11E}) {
    EXPECT_TRUE(IsPrint(r)) << uint32_t(r);
  }
  for (char32_t r : std::initializer_list<char32_t>{0x00, 0x1F, 0x7F, 0x9F, 0xA0, 0xAD, 0x2028, 0x2029,
                                                    0x200B, 0x3000, 0xD800, 0xE000, 0xFFFE, 0xFFFF, 0xE0001,
                                                    0xF0000, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(IsPrint(r)) << uint32_t(r);
  }
}

// The int64 minimum has no positive counterpart, so FormatDuration negates in unsigned arithmetic.
// For 1h + 1s + 500ms, the 3601.5 s leave 1.5s, then 60 minutes leave 0m and carry 1h.
TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    Duration in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms + 1ns, "1.000001ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1100ms, "1.1s"},
      {10s, "10s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {2h + 5min, "2h5m0s"},
      {1h + 1s + 500ms, "1h0m1.5s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(2h + 5min), "-2h5m0s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// The decimal exponent picks the form: 123456 has 5 and prints plainly, 1e6 has 6 and keeps its
// exponent.
TEST(FormatFloatTest, ShortestGoForm) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-3.25, "-3.25"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(HexTest, Forms) {
  EXPECT_EQ(Hex02(0x0A), "0x0A");
  EXPECT_EQ(Hex02(0xFE), "0xFE");
  // Two digits are a minimum width, so a third is kept.
  EXPECT_EQ(Hex02(0x1FF), "0x1FF");
  const Bytes b{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(HexEncode(b), "000fa5ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace
}  // namespace base
