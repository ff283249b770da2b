#include "base/exepath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include "base/env_testing.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePathTest, NamesThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute()) << exe->string();
  EXPECT_TRUE(fs::is_regular_file(*exe)) << exe->string();
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), fs::path("base_test.exe")) << exe->string();
#else
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
#endif
}

// Linux only: a Windows program that does not declare itself long-path aware
// cannot be started from a path past MAX_PATH, the first buffer there.
#ifndef _WIN32

constexpr const char* reportEnv = "KAVRIN_EXEPATH_REPORT";

// A copy of this program started by the case below writes the path it finds
// for itself to the file its parent names, and ends before any test runs.
[[maybe_unused]] const bool startedToReport = [] {
  const char* out = std::getenv(reportEnv);
  if (out == nullptr) return false;
  auto exe = ExecutablePath();
  std::ofstream(out, std::ios::binary) << (exe ? exe->native() : "error: " + exe.error().message());
  std::_Exit(exe ? 0 : 1);
}();

// A path longer than the lookup's first buffer comes back whole, not cut at
// the buffer's end.
TEST(ExecutablePathTest, LongPathComesBackWhole) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  const fs::path root = fs::temp_directory_path() / ("exepath-" + std::to_string(std::random_device()()));
  fs::path dir = root;
  while (dir.native().size() < 1100) dir /= std::string(100, 'd');
  fs::create_directories(dir);
  const fs::path copy = dir / self->filename();
  fs::copy_file(*self, copy);
  const fs::path out = root / "report";

  int rc = 0;
  {
    ScopedEnv report(reportEnv, out.c_str());
    rc = std::system(("'" + copy.string() + "'").c_str());
  }
  std::ifstream f(out, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(f), {}};
  f.close();
  std::error_code ec;
  const fs::path want = fs::canonical(copy, ec);
  fs::remove_all(root, ec);

  EXPECT_EQ(rc, 0) << got;
  EXPECT_GT(got.size(), 1100u);
  EXPECT_EQ(got, want.native());
}

#endif

}  // namespace
}  // namespace base
