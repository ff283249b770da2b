#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/elevation/elevation.h"

namespace kavrin::elevation {
namespace {

namespace fs = std::filesystem;

class LinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavrin-elevation-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for pkexec: a script that records its arguments and runs the
  // given shell body.
  linuxRunner fakePkexec(const std::string& body) {
    const fs::path script = dir_ / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return linuxRunner{script.string(),
                       [] { return base::Result<std::string>("/opt/kavrin/zemblar-server"); }};
  }

  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LinuxTest, RunsTheExecutableThroughPkexec) {
  const std::vector<std::string> args = {"--install-vigem-driver", "/tmp/with space/e.txt"};
  ASSERT_TRUE(runSelfWith(fakePkexec("exit 0"), 5000, args));
  EXPECT_EQ(read(dir_ / "args"),
            "/opt/kavrin/zemblar-server\n--install-vigem-driver\n/tmp/with space/e.txt\n");
}

TEST_F(LinuxTest, ExitCodes) {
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

TEST_F(LinuxTest, TimedOutCopyKeepsRunning) {
  // A zero limit: the wait gives up at once, without sleeping here. The copy
  // may be root by now, so it is left to finish on its own.
  const fs::path pidFile = dir_ / "pid";
  auto r = runSelfWith(fakePkexec("echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() +
                                  ".tmp' '" + pidFile.string() + "'; exec sleep 60"),
                       0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "elevated process timed out");
  std::string pid;
  while ((pid = read(pidFile)).empty()) ::usleep(1000);  // the script's own start, not a time limit
  const pid_t child = static_cast<pid_t>(std::stoi(pid));
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
  // The next run collects it.
  ASSERT_TRUE(runSelfWith(fakePkexec("exit 0"), 5000, {}));
}

TEST_F(LinuxTest, SetUpFailures) {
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

TEST_F(LinuxTest, PkexecIsFoundOnPath) {
  fakePkexec("exit 0");
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_.string() + ":" + oldPath).c_str(), 1);
  linuxRunner r;  // "pkexec", looked up
  r.executable = [] { return base::Result<std::string>("/opt/kavrin/zemblar-server"); };
  const std::vector<std::string> args = {"--cleanup-machine"};
  auto got = runSelfWith(r, 5000, args);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(read(dir_ / "args"), "/opt/kavrin/zemblar-server\n--cleanup-machine\n");
}

TEST(PkexecArgvTest, Order) {
  const std::vector<std::string> args = {"a", ""};
  EXPECT_THAT(pkexecArgv("pkexec", "/usr/bin/x", args),
              ::testing::ElementsAre("pkexec", "/usr/bin/x", "a", ""));
}

TEST_F(LinuxTest, ErrorFileRefusesWhatTheParentDidNotMake) {
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link.txt");
  EXPECT_THAT(writeErrorFileAs(dir_ / "link.txt", "x", ::getuid()).error().message(),
              ::testing::HasSubstr("error file"));
  EXPECT_EQ(read(target), "keep");

  // A file of another user, as root would find one planted in /tmp.
  EXPECT_EQ(writeErrorFileAs(target, "x", ::getuid() + 1).error().message(),
            "error file " + target.string() + ": not owned by the user who asked");
  EXPECT_EQ(read(target), "keep");

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(writeErrorFileAs(dir_ / "fifo", "x", ::getuid()).error().message(),
            "error file " + (dir_ / "fifo").string() + ": not a regular file");

  EXPECT_TRUE(writeErrorFileAs(target, "failed", ::getuid()));
  EXPECT_EQ(read(target), "failed");
}

TEST_F(LinuxTest, ErrorFileIsOwnerOnly) {
  auto p = CreateErrorFile(dir_, "e-");
  ASSERT_TRUE(p);
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LinuxTest, InvokingUserIsTheRealUserWhenNotRoot) {
  if (::getuid() == 0) GTEST_SKIP() << "runs as root";
  ::setenv("PKEXEC_UID", "0", 1);
  EXPECT_EQ(invokingUser(), ::getuid());
  ::unsetenv("PKEXEC_UID");
}

TEST_F(LinuxTest, RunToolCollectsBothStreamsAndTheCode) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; exit 4"};
  auto r = RunTool(argv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(r->output, "out\nerr\n");
  const std::vector<std::string> absent = {(dir_ / "no-such-tool").string()};
  auto e = RunTool(absent);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("exec: \""));
}

}  // namespace
}  // namespace kavrin::elevation
