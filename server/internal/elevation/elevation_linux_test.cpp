#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/env_testing.h"
#include "base/exepath_testing.h"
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

constexpr const char* runSelfEnv = "KAVRIN_ELEVATION_RUN_SELF_WITH";

// A copy of this program started by the case below waits for a line on its
// standard input (its parent replaces the copy's file meanwhile), then starts
// itself through the pkexec its parent names, and ends before any test runs.
[[maybe_unused]] const bool startedToRunSelf = [] {
  const char* pkexec = std::getenv(runSelfEnv);
  if (pkexec == nullptr) return false;
  base::WaitUntilReplaced();
  linuxRunner runner;
  runner.pkexec = pkexec;
  auto r = runSelfWith(runner, 5000, std::vector<std::string>{"--cleanup-machine"});
  std::_Exit(r ? 0 : 1);
}();

// After a package upgrade replaced the running program's file, the elevated
// copy is the program at its path: pkexec gets a path that exists, not the
// one the system reports for the file that is gone ("... (deleted)").
TEST_F(LinuxTest, ProgramReplacedWhileItRunsStartsFromItsPath) {
  const fs::path copy = dir_ / "zemblar-server";
  const linuxRunner pkexec = fakePkexec("[ -x \"$1\" ] || exit 9");
  {
    base::ScopedEnv run(runSelfEnv, pkexec.pkexec.c_str());
    EXPECT_EQ(base::RunReplacedCopy(copy), 0);
  }
  EXPECT_EQ(read(dir_ / "args"), copy.string() + "\n--cleanup-machine\n");
}

TEST_F(LinuxTest, ExitCodes) {
  // pkexec's two refusals are told apart: the user dismissed the prompt, or
  // may not (or cannot, with no agent) be asked at all.
  struct tc {
    int code;
    std::string message;
    int64_t sysCode;
  };
  for (const tc& c :
       {tc{1, "elevated process exited with code 1", 0},
        tc{pkexecDismissed, "elevated process exited with code 126: the administrator prompt was dismissed",
           errCancelled},
        tc{pkexecNotAuthorised,
           "elevated process exited with code 127: not authorised to act as administrator, or no "
           "authentication agent to ask",
           errNotAuthorised}}) {
    auto r = runSelfWith(fakePkexec("exit " + std::to_string(c.code)), 5000, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(base::HasCode(r.error(), errCancelled), c.sysCode == errCancelled) << c.code;
    EXPECT_EQ(base::HasCode(r.error(), errNotAuthorised), c.sysCode == errNotAuthorised) << c.code;
  }
}

// The program blocks its stop signals for the thread that waits for them;
// what it starts must not inherit that, or Ctrl-C would not end a pkexec
// prompt or a tool.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

TEST_F(LinuxTest, ChildrenCanBeInterrupted) {
  BlockedStopSignals blocked;
  // A child whose SIGINT works ends by it at once.
  auto r = runSelfWith(fakePkexec("kill -INT $$; exit 0"), 5000, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "elevated process exited with code 130");
  const std::vector<std::string> argv = {"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"};
  auto t = RunTool(argv);
  ASSERT_TRUE(t);
  EXPECT_THAT(t->output, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
}

TEST_F(LinuxTest, ToolPastItsLimitIsKilled) {
  base::FakeClock clock;
  // The tool and a child of its own that holds the output open.
  const std::vector<std::string> argv = {"sh", "-c", "sleep 600 & echo started; wait"};
  std::optional<base::Result<ToolResult>> got;
  std::thread run([&] { got = RunToolWithin(argv, std::chrono::seconds(20), clock); });
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::seconds(19));
  clock.Advance(std::chrono::seconds(1));
  run.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "sh: no answer within 20 s");

  // One that ends in time gives its code, and its timer is gone.
  const std::vector<std::string> quick = {"sh", "-c", "echo ok; exit 3"};
  auto q = RunToolWithin(quick, std::chrono::seconds(20), clock);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->exitCode, 3);
  EXPECT_EQ(q->output, "ok\n");
  EXPECT_EQ(clock.Waiters(), 0);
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

// The time limit counts from the prompt's answer: a person may take longer
// than the limit to type the password. pkexec becomes the copy once it is
// answered; until then the process is pkexec.
TEST_F(LinuxTest, TimeLimitCountsFromThePromptsAnswer) {
  const fs::path answer = dir_ / "answer", started = dir_ / "started", done = dir_ / "done";
  // The copy: notes its process, then works until told it is done.
  const fs::path copy = dir_ / "copy";
  std::ofstream(copy) << "#!/bin/sh\necho $$ > '" << started.string() << ".tmp'\nmv '" << started.string()
                      << ".tmp' '" << started.string() << "'\nwhile [ ! -e '" << done.string()
                      << "' ]; do sleep 0.01; done\n";
  fs::permissions(copy, fs::perms::owner_all);
  // Pacing on real time while the clock moves: the tasks' own starts and
  // ends, not a time limit.
  auto pause = [] { ::usleep(1000); };
  for (const bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "the copy ends in time" : "the copy outlives its limit");
    for (const fs::path& p : {answer, started, done}) fs::remove(p);
    base::FakeClock clock;
    linuxRunner r = fakePkexec("while [ ! -e '" + answer.string() + "' ]; do sleep 0.01; done\nexec \"$@\"");
    r.executable = [copy] { return base::Result<std::string>(copy.string()); };
    r.clock = &clock;
    auto got = std::async(std::launch::async, [&] { return runSelfWith(r, 30000, {}); });
    auto ready = [&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Five minutes at the prompt, well past the copy's 30 s.
    for (int i = 0; i < 10; ++i) {
      clock.BlockUntilWaiters(1);
      clock.Advance(std::chrono::seconds(30));
    }
    clock.BlockUntilWaiters(1);
    EXPECT_FALSE(ready());
    std::ofstream(answer).close();
    while (read(started).empty()) pause();
    const base::SteadyTime answered = clock.SteadyNow();
    const std::string stat = "/proc/" + std::to_string(std::stoi(read(started))) + "/stat";
    if (finishes) {
      while (clock.SteadyNow() - answered < std::chrono::seconds(20)) {
        clock.Advance(promptPoll);
        pause();
      }
      EXPECT_FALSE(ready());
      // Ended (not yet collected) before the clock moves on.
      std::ofstream(done).close();
      while (read(stat).find(") Z ") == std::string::npos) pause();
      while (!ready()) {
        clock.Advance(promptPoll);
        pause();
      }
      auto r2 = got.get();
      EXPECT_TRUE(r2) << r2.error().message();
    } else {
      while (!ready()) {
        clock.Advance(promptPoll);
        pause();
      }
      auto r2 = got.get();
      ASSERT_FALSE(r2);
      EXPECT_EQ(r2.error().message(), "elevated process timed out");
      // On this clock, from the answer: not from the opening (at once), nor
      // on real time (3,000 s of this clock at its pace here). The margin
      // is for a wait that notices the answer a few looks late.
      EXPECT_GE(clock.SteadyNow() - answered, std::chrono::seconds(30));
      EXPECT_LT(clock.SteadyNow() - answered, std::chrono::seconds(60));
      // The copy keeps running; it ends here before its folder goes.
      std::ofstream(done).close();
      while (read(stat).find(") Z ") == std::string::npos && fs::exists(stat)) pause();
    }
  }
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

TEST_F(LinuxTest, AskingUserUnderPkexecAndSudo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs a process whose real user is root";
  struct tc {
    const char* pkexec;
    const char* sudo;
    std::optional<uid_t> want;
  };
  for (const tc& c : {tc{"1000", nullptr, 1000}, tc{nullptr, "1001", 1001}, tc{"1000", "1001", 1000},
                      tc{nullptr, nullptr, std::nullopt}, tc{"0", nullptr, std::nullopt},
                      tc{"x1", nullptr, std::nullopt}}) {
    if (c.pkexec)
      ::setenv("PKEXEC_UID", c.pkexec, 1);
    else
      ::unsetenv("PKEXEC_UID");
    if (c.sudo)
      ::setenv("SUDO_UID", c.sudo, 1);
    else
      ::unsetenv("SUDO_UID");
    EXPECT_EQ(askingUser(), c.want) << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
  }
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
}

TEST_F(LinuxTest, ActsAsTheUserWhoAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  fs::permissions(dir_, fs::perms::all);
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string home;
  uid_t euid = 0;
  ASSERT_TRUE(asUser(nobody, [&] {
    euid = ::geteuid();
    home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::ofstream(dir_ / "made") << "x";
  }));
  EXPECT_EQ(euid, nobody);
  EXPECT_NE(home, oldHome);
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), oldHome);
  EXPECT_EQ(::geteuid(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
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
