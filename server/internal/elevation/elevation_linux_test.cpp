#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/elevation/elevation.h"

namespace kavrin::elevation {
namespace {

namespace fs = std::filesystem;

// A stand-in for pkexec: a script that records its arguments and runs the
// given shell body.
class RunSelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavrin-elevation-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  linuxRunner fakePkexec(const std::string& body) {
    const fs::path script = dir_ / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return linuxRunner{script.string(),
                       [] { return base::Result<std::string>("/opt/kavrin/zemblar-server"); }};
  }

  std::string argsSeen() const {
    std::ifstream in(dir_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(RunSelfTest, RunsTheExecutableThroughPkexec) {
  const std::vector<std::string> args = {"--install-vigem-driver", "/tmp/with space/e.txt"};
  ASSERT_TRUE(runSelfWith(fakePkexec("exit 0"), 5000, args));
  EXPECT_EQ(argsSeen(), "/opt/kavrin/zemblar-server\n--install-vigem-driver\n/tmp/with space/e.txt\n");
}

TEST_F(RunSelfTest, ExitCodes) {
  struct tc {
    int code;
    bool refused;
  };
  for (const tc& c : {tc{1, false}, tc{pkexecDismissed, true}, tc{pkexecNotAuthorised, true}}) {
    auto r = runSelfWith(fakePkexec("exit " + std::to_string(c.code)), 5000, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "elevated process exited with code " + std::to_string(c.code));
    EXPECT_EQ(base::HasCode(r.error(), errCancelled), c.refused) << c.code;
  }
}

TEST_F(RunSelfTest, TimeOutEndsTheChild) {
  // A zero limit: the wait gives up at once, without sleeping here.
  auto r = runSelfWith(fakePkexec("exec sleep 60"), 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "elevated process timed out");
}

TEST_F(RunSelfTest, SetUpFailures) {
  linuxRunner noExe = fakePkexec("exit 0");
  noExe.executable = [] { return base::Result<std::string>(base::Fail("readlink: gone")); };
  auto a = runSelfWith(noExe, 5000, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "get executable: readlink: gone");

  linuxRunner missing = fakePkexec("exit 0");
  missing.pkexec = (dir_ / "absent").string();
  auto b = runSelfWith(missing, 5000, {});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), ::testing::StartsWith("pkexec: spawn "));
}

TEST(PkexecArgvTest, Order) {
  const std::vector<std::string> args = {"a", ""};
  EXPECT_THAT(pkexecArgv("pkexec", "/usr/bin/x", args),
              ::testing::ElementsAre("pkexec", "/usr/bin/x", "a", ""));
}

}  // namespace
}  // namespace kavrin::elevation
