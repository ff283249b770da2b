/*
 * Checks the text that WinErrorText gives for Win32 and Winsock codes. The wording comes from the
 * system and can vary, so the tests look for fragments, and only the fallback with the bare number
 * is compared in full.
 */
#include "base/winerror_windows.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "base/text.h"

namespace base {
namespace {

TEST(WinErrorTextTest, SystemTextAsUTF8WithoutItsLineBreak) {
  const std::string t = WinErrorText(ERROR_ACCESS_DENIED);
  // The first letter is left out so that its case does not matter.
  EXPECT_NE(t.find("ccess"), std::string::npos) << t;  // "Access is denied."
  EXPECT_TRUE(ValidUTF8(t)) << t;
  // back() needs a non-empty string, so an empty one ends the test here.
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\n');
  EXPECT_NE(t.back(), '\r');
  EXPECT_NE(t.back(), ' ');
}

// The socket errors the network code reports are said in words, also where
// the system's message table lacks them (wine's has few).
TEST(WinErrorTextTest, SocketErrorsAreSaidInWords) {
  const struct {
    uint32_t code;
    const char* words;
  } cases[] = {
      {WSAEADDRINUSE, "socket address"},
      {WSAEADDRNOTAVAIL, "address"},
      {WSAECONNRESET, "onnection"},
      {WSAECONNREFUSED, "refused"},
      {WSAEACCES, "ccess"},
      {WSAENETUNREACH, "unreachable"},
      {WSAEHOSTUNREACH, "unreachable"},
      {WSAEAFNOSUPPORT, "ddress"},
      {WSAEMSGSIZE, "message"},
      {WSAETIMEDOUT, ""},
      {WSAENOBUFS, "buffer"},
      {WSAENOTSOCK, "socket"},
  };
  for (const auto& c : cases) {
    const std::string t = WinErrorText(c.code);
    EXPECT_EQ(t.find("Windows error"), std::string::npos) << c.code << ": " << t;
    EXPECT_NE(t.find(c.words), std::string::npos) << c.code << ": " << t;
  }
}

TEST(WinErrorTextTest, CodeWithoutSystemTextNamesTheCode) {
  // The code is 536870912 + 65535 in decimal. Bit 29 is set, which Windows keeps for application
  // codes, so the system has no message for it.
  EXPECT_EQ(WinErrorText(0x2000FFFF), "Windows error 536936447");
}

}  // namespace
}  // namespace base
