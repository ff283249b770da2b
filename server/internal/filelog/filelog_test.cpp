/*
 * Checks rotation, the dropping of failing destinations and the installing of the logger. The
 * rotation tests use real files in a folder per test, mostly filled to just below maxSize so that
 * one small record decides whether the file changes. An opener passed to the rotator plays a full
 * disk, and scripted writers play failing destinations. The Init test leaves its handler installed
 * in the process and puts back only the level.
 */
#include "server/internal/filelog/filelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kavrin::filelog {
namespace {

namespace fs = std::filesystem;

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::temp_directory_path() / fs::path(std::string("kavrin-filelog-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run left behind, since TearDown ignores a failed removal.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = logfile::Join(dir.string(), "server.log");
    older = path + ".1";
  }
  // The crash writer and the file log keep their files open, which Windows
  // does not let go of.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string read(const std::string& p) {
    // Binary mode keeps line feeds as they were written, so contents compare byte for byte on
    // Windows too.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void fill(const std::string& p, size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }
  // A record of exactly n bytes, line feed included.
  static std::string record(size_t n, char c = 'r') { return std::string(n - 1, c) + "\n"; }

  fs::path dir;
  std::string path, older;
};

TEST_F(FileLogTest, ARecordThatWouldPassTheLimitStartsAFreshFile) {
  // 2,097,000 + 200 = 2,097,200, which is 48 bytes past maxSize, so the write rotates first.
  fill(path, 2'097'000);
  fill(older, 10);  // an earlier generation, replaced
  auto r = rotator::Open(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->size(), 2'097'000);
  ASSERT_TRUE((*r)->Write(record(200)));
  EXPECT_EQ(fs::file_size(older), 2'097'000u);
  EXPECT_EQ(read(path), record(200)) << "the record is the fresh file's first line, with no note";
  EXPECT_EQ((*r)->size(), 200);
}

TEST_F(FileLogTest, ARecordEndingExactlyAtTheLimitStaysInTheFile) {
  // The sum is exactly maxSize, and the rotator moves the file only when the sum is greater.
  fill(path, maxSize - 152);
  auto r = rotator::Open(path);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Write(record(152)));
  EXPECT_EQ(fs::file_size(path), uint64_t(maxSize));
  EXPECT_FALSE(fs::exists(older));
}

TEST_F(FileLogTest, AnOversizedRecordGoesWholeIntoAnEmptyFileAndTheNextRotates) {
  auto r = rotator::Open(path);
  ASSERT_TRUE(r);
  // The counted size is still 0, so nothing rotates before this write. The next one finds
  // 3,000,000 + 10, past the limit, and moves the big file away.
  ASSERT_TRUE((*r)->Write(record(3'000'000)));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(fs::file_size(path), 3'000'000u);
  ASSERT_TRUE((*r)->Write(record(10, 'n')));
  EXPECT_EQ(fs::file_size(older), 3'000'000u);
  EXPECT_EQ(read(path), record(10, 'n'));
}

// The fresh file cannot be opened at a rotation: the records go on into the
// file that held them, and a fresh one is started once it can be opened.
TEST_F(FileLogTest, RecordsKeepGoingWhenTheFreshFileCannotBeOpened) {
  std::atomic<bool> refuse{false};
  auto open = [&](const std::string& p) -> base::Result<logfile::File> {
    // Only the current log's path is refused, so the rotator can still reopen the older
    // generation.
    if (refuse && p == path) return base::Fail("open server.log: no space left on device");
    return logfile::OpenAppend(p);
  };
  // maxSize - 5 + 20 is 15 bytes too many, so record 'a' rotates and ends up in the older file.
  // Record 'b' asks for a fresh file again, is refused and follows it there.
  fill(path, maxSize - 5);
  auto r = rotator::Open(path, open);
  ASSERT_TRUE(r);
  refuse = true;
  ASSERT_TRUE((*r)->Write(record(20, 'a')));
  ASSERT_TRUE((*r)->Write(record(20, 'b')));
  EXPECT_FALSE(fs::exists(path));
  std::string kept = read(older);
  EXPECT_EQ(kept.substr(0, 5), "xxxxx");
  EXPECT_NE(kept.find("filelog: opening a fresh log failed: open server.log: no space left on device\n"),
            std::string::npos);
  // The note is written during the rotation, ahead of 'a', so the last 40 bytes are the two
  // records alone.
  EXPECT_EQ(kept.substr(kept.size() - 40), record(20, 'a') + record(20, 'b'));

  refuse = false;
  // This write opens the fresh file itself without going through rotate, which would have removed
  // the older generation.
  ASSERT_TRUE((*r)->Write(record(20, 'c')));
  EXPECT_EQ(read(path), record(20, 'c'));
  EXPECT_EQ(read(older), kept) << "the older generation is kept";
}

// Plays back one result per call and succeeds once the list is used up.
class scriptedWriter final : public Writer {
 public:
  explicit scriptedWriter(std::deque<bool> results) : results_(std::move(results)) {}
  base::Result<size_t> Write(std::string_view d) override {
    ++calls;
    bool ok = results_.empty() || results_.front();
    if (!results_.empty()) results_.pop_front();
    if (!ok) return base::Fail("write: disk full");
    return d.size();
  }
  int calls = 0;

 private:
  std::deque<bool> results_;
};

TEST(FanoutTest, ADestinationIsDroppedAfterThreeFailuresInARow) {
  // The failure count runs 1, 2, 0, 1, 2, 0 and so stays below the limit of three.
  auto flaky = std::make_shared<scriptedWriter>(std::deque<bool>{false, false, true, false, false, true});
  // The third failure drops this writer, so its scripted success is not reached.
  auto broken = std::make_shared<scriptedWriter>(std::deque<bool>{false, false, false, true});
  fanout f({flaky, broken});
  base::log::Record rec{{}, base::log::Level::kInfo, "hello", {}};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(f.Handle(rec)) << "logging never fails for its caller";
  EXPECT_FALSE(f.dead(0));
  EXPECT_TRUE(f.dead(1));
  EXPECT_EQ(flaky->calls, 6);
  EXPECT_EQ(broken->calls, 3) << "a dropped destination is not written again";
}

// The only test that installs the process's logger: a second Init changes
// the level and nothing else.
TEST_F(FileLogTest, InitInstallsOnceAndThenOnlyChangesTheLevel) {
  ASSERT_TRUE(Init(dir.string(), base::log::Level::kInfo));
  base::log::Debug("hidden");
  base::log::Info("shown", {{"n", 1}});
  const fs::path other = dir / "other";
  ASSERT_TRUE(Init(other.string(), base::log::Level::kDebug));
  // The second Init returns before it would make its folder.
  EXPECT_FALSE(fs::exists(other));
  base::log::Debug("now shown");
  std::string text = read(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=INFO msg=shown n=1\n"), std::string::npos);
  EXPECT_NE(text.find("level=DEBUG msg=\"now shown\"\n"), std::string::npos);
  // The level belongs to the whole process and would carry over into tests that run later.
  base::log::SetLevel(base::log::Level::kInfo);
}

}  // namespace
}  // namespace kavrin::filelog
