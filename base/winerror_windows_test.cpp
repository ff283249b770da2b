#include "base/winerror_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/text.h"

namespace base {
namespace {

TEST(WinErrorTextTest, SystemTextAsUTF8WithoutItsLineBreak) {
  const std::string t = WinErrorText(ERROR_ACCESS_DENIED);
  EXPECT_NE(t.find("ccess"), std::string::npos) << t;  // "Access is denied."
  EXPECT_TRUE(ValidUTF8(t)) << t;
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\n');
  EXPECT_NE(t.back(), '\r');
  EXPECT_NE(t.back(), ' ');
}

TEST(WinErrorTextTest, CodeWithoutSystemTextNamesTheCode) {
  EXPECT_EQ(WinErrorText(0x2000FFFF), "Windows error 536936447");
}

}  // namespace
}  // namespace base
