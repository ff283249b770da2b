/*
 * Checks ToWide and FromWide in both directions on the same pairs, then one way on invalid input,
 * where going back could not restore the original.
 */
#include "base/widetext_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(WideTextTest, BothWays) {
  // The row with an inner NUL passes explicit lengths, since a conversion that stopped at the
  // terminator would lose the b.
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"empty", "", L""},
      {"ASCII", "C:\\Program Files\\x.exe", L"C:\\Program Files\\x.exe"},
      {"two-byte and three-byte forms", "é€", L"\x00E9\x20AC"},
      {"beyond the BMP: a surrogate pair", "a😀", L"a\xD83D\xDE00"},
      {"an inner NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWide(c.utf8), c.wide) << c.name;
    EXPECT_EQ(FromWide(c.wide), c.utf8) << c.name;
  }
}

TEST(WideTextTest, InvalidInputBecomesReplacementCharacter) {
  EXPECT_EQ(ToWide("a\xFF"), L"a\xFFFD");
  EXPECT_EQ(FromWide(std::wstring(L"a") + wchar_t(0xD800)), "a\xEF\xBF\xBD");
  // Text that ends inside a pair (a buffer cut short) keeps what came before.
  EXPECT_EQ(FromWide(std::wstring_view(L"x\xD83D\xDE00", 2)), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
