/*
 * Checks how arguments are quoted into one command line and how a failure text travels from an
 * elevated copy back to its parent. The text goes through a file: the parent creates it empty
 * under a random name, the copy overwrites it, and the parent reads it. File cases share a fixture
 * that gives each test its own folder. On Windows a further case runs real console commands.
 */
#include "server/internal/elevation/elevation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace kavrin::elevation {
namespace {

namespace fs = std::filesystem;

// "kavrin-fw-err-", 16 lower-case hexadecimal digits, ".txt" (GoogleTest's
// own regular expressions on Windows know no character classes).
MATCHER(isErrorFileName, "") {
  const std::string prefix = "kavrin-fw-err-";
  const std::string& s = arg;
  if (s.size() != prefix.size() + 16 + 4 || s.rfind(prefix, 0) != 0 || !s.ends_with(".txt")) return false;
  // The 14-character prefix puts the digits at 14 to 29, so the first character outside the set
  // must be the dot at 30.
  return s.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 16;
}

TEST(EscapeArgTest, WindowsCommandLineRules) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"", "\"\""},
      {"--install-vigem-driver", "--install-vigem-driver"},
      {"C:\\Temp\\vigem-err-12.txt", "C:\\Temp\\vigem-err-12.txt"},
      {"C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\vigem-err-12.txt",
       "\"C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\vigem-err-12.txt\""},
      {"C:\\Program Files\\kavrin\\", "\"C:\\Program Files\\kavrin\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"ends\\ with\\", "\"ends\\ with\\\\\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"\"", "\"\\\"\""},
      {"no\\quote\\needed", "no\\quote\\needed"},
  };
  for (const tc& c : cases) EXPECT_EQ(escapeArg(c.in), c.want) << c.in;
}

TEST(EscapeArgTest, ComposedWithSingleBlanks) {
  const std::vector<std::string> args = {"--install-vigem-driver", "C:\\My Temp\\e.txt", ""};
  EXPECT_EQ(composeArgs(args), "--install-vigem-driver \"C:\\My Temp\\e.txt\" \"\"");
  // No arguments give an empty line, while an empty argument above still shows as a pair of
  // quotes.
  EXPECT_EQ(composeArgs(std::vector<std::string>{}), "");
}

class ErrorFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavrin-errfile-" + randomHex() + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ErrorFileTest, NamesAreFreshAndUnguessable) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto p = CreateErrorFile(dir_, "kavrin-fw-err-");
    ASSERT_TRUE(p) << p.error().message();
    const std::string name = p->filename().string();
    EXPECT_THAT(name, isErrorFileName());
    EXPECT_TRUE(fs::is_regular_file(*p));
    EXPECT_EQ(fs::file_size(*p), 0u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(ErrorFileTest, CopyReplacesTheContentAndParentReadsIt) {
  auto p = CreateErrorFile(dir_, "e-");
  ASSERT_TRUE(p);
  ASSERT_TRUE(WriteErrorFile(*p, "a much longer first failure text"));
  // The second text has 19 characters against 32, so a write that did not truncate would leave a
  // tail of the first.
  ASSERT_TRUE(WriteErrorFile(*p, "vigem: stage failed"));
  EXPECT_EQ(ReadErrorFile(*p), "vigem: stage failed");
  // A missing file reads as empty text, not as an error.
  EXPECT_EQ(ReadErrorFile(dir_ / "absent.txt"), "");
}

TEST_F(ErrorFileTest, CopyNeverCreatesOrWritesIntoAFolder) {
  EXPECT_FALSE(WriteErrorFile(dir_ / "absent.txt", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "absent.txt"));
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(WriteErrorFile(dir_ / "sub", "x"));
}

#ifdef _WIN32
TEST(RunToolTest, ExitCodeAndOutputWithoutAWindow) {
  const std::vector<std::string> echo = {"cmd", "/c", "echo", "hello"};
  auto r = RunTool(echo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "hello\r\n");
  const std::vector<std::string> fail = {"cmd", "/c", "exit", "3"};
  // A nonzero exit code is still a result; RunTool fails when the program cannot be started.
  EXPECT_EQ(RunTool(fail)->exitCode, 3);
  const std::vector<std::string> absent = {"no-such-tool-here.exe"};
  EXPECT_FALSE(RunTool(absent));
}
#endif

TEST(ExitStatusTest, Text) { EXPECT_EQ(exitStatusText(3), "exit status 3"); }

}  // namespace
}  // namespace kavrin::elevation
