#include "server/internal/elevation/elevation.h"

#include <gtest/gtest.h>

namespace kavrin::elevation {
namespace {

TEST(QuoteTest, WindowsCommandLineRules) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"", "\"\""},
      {"--install-vigem-driver", "--install-vigem-driver"},
      {"C:\\Temp\\vigem-err-12.txt", "C:\\Temp\\vigem-err-12.txt"},
      {"C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\vigem-err-12.txt",
       "\"C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\vigem-err-12.txt\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"ends\\ with\\", "\"ends\\ with\\\\\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"\"", "\"\\\"\""},
      {"no\\quote\\needed", "no\\quote\\needed"},
  };
  for (const tc& c : cases) EXPECT_EQ(quoteArg(c.in), c.want) << c.in;
}

TEST(QuoteTest, JoinedWithSingleBlanks) {
  const std::vector<std::string> args = {"--install-vigem-driver", "C:\\My Temp\\e.txt", ""};
  EXPECT_EQ(joinArgs(args), "--install-vigem-driver \"C:\\My Temp\\e.txt\" \"\"");
  EXPECT_EQ(joinArgs(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace kavrin::elevation
