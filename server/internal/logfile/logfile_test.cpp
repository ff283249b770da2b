/*
 * Exercises the file operations against real files in a temporary folder made afresh for each
 * test. Results are read back through the standard library rather than through File, so a fault in
 * the code under test cannot hide itself. The OpenAppend cases cover creation, appending, and
 * which obstacles may be removed; the last test covers the path operations.
 */
#include "server/internal/logfile/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kavrin::logfile {
namespace {

namespace fs = std::filesystem;

// Owns a folder for one test. The counter separates folders within a process, and whatever an
// earlier run left under the same name is cleared first.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            fs::path("kavrin-logfile-" + std::to_string(counter()++) + "-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Removing entries needs write access to the folder, so the owner's rights are restored first.
    // The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return Join(path_.string(), name); }
  std::string str() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OpenAppendTest, CreatesAndAppends) {
  TempDir dir;
  const std::string path = dir / "server.log";
  {
    auto f = OpenAppend(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("one\n"));
  }
  {
    // Opening a second time must keep the first line: the size starts at 4 and reaches 8 after
    // another four bytes.
    auto f = OpenAppend(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->Size(), 4);
    ASSERT_TRUE(f->Write("two\n"));
    EXPECT_EQ(*f->Size(), 8);
  }
  EXPECT_EQ(readAll(path), "one\ntwo\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A folder in the log's place is left alone and its error returned.
TEST(OpenAppendTest, AFolderInItsPlaceIsNotRemoved) {
  TempDir dir;
  const std::string folder = dir / "crash.log";
  fs::create_directory(folder);
  // Windows reports access denied for a folder opened this way, so there the isPlainFile check is
  // what stops OpenAppend from trying to delete it.
  EXPECT_FALSE(OpenAppend(folder));
  EXPECT_TRUE(fs::is_directory(folder));
}

// A read-only log is removed and made again.
TEST(OpenAppendTest, ReadOnlyFileIsReplaced) {
  TempDir dir;
  const std::string path = dir / "server.log";
  // The temporary stream closes at the end of the statement, so the text is in the file before its
  // mode changes.
  std::ofstream(path, std::ios::binary) << "old\n";
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  // A superuser bypasses the mode bits; OpenAppend would then succeed at once and keep "old", so
  // the replacement could not be observed.
  if (std::ofstream(path, std::ios::app)) GTEST_SKIP() << "the file stays writable here (superuser)";
  auto f = OpenAppend(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write("new\n"));
  EXPECT_EQ(readAll(path), "new\n");
}

TEST(FileOpsTest, MkdirAllRemoveRenameTruncate) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the parent has to be created as well.
  const std::string deep = Join(dir / "a", "b");
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep)) << "an existing folder is fine";
  EXPECT_TRUE(fs::is_directory(deep));

  auto missing = Remove(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));

  std::ofstream(dir / "x") << "12345";
  // The target exists with other content, so the rename has to replace it: five bytes afterwards,
  // not three.
  std::ofstream(dir / "y") << "old";
  ASSERT_TRUE(Rename(dir / "x", dir / "y"));
  EXPECT_EQ(readAll(dir / "y"), "12345");
  EXPECT_EQ(*FileSize(dir / "y"), 5);
  ASSERT_TRUE(Truncate(dir / "y"));
  EXPECT_EQ(*FileSize(dir / "y"), 0);
}

}  // namespace
}  // namespace kavrin::logfile
