/*
 * Runs the real hand-off and watches from outside what its script does. The fixture sets up a fake
 * installer and a fake program, both shell scripts that write down how they were run. A sleeping
 * child plays the process to be replaced, and its number and start time go to apply as the
 * identity to wait for. The script runs detached, so the tests poll for the files it leaves or for
 * the work folder to vanish. The last test covers selfIdentity and processStartTime alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "server/internal/update/platform.h"
#include "server/internal/update/script.h"
#include "server/internal/update/update.h"

extern char** environ;

namespace kavrin::update {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRunnable(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// Polls the file system (the script runs on its own, outside this process).
bool eventually(const std::function<bool()>& cond) {
  // 400 looks with 50 ms between them give the script at least 20 seconds, and one more look
  // follows the last sleep.
  for (int i = 0; i < 400; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The hand-off with a fake installer and a fake program that record how
// they were run; the process waited for is a sleeping child of the test.
class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeWorkDir();
    ASSERT_TRUE(dir);
    folder = *dir;
    // Kept apart from folder, which is gone once the script has finished, while the records must
    // outlast it. The process number and the counter give each test its own name.
    out = fs::path(::testing::TempDir()) / fmt::format("handoff-{}-{}", ::getpid(), counter++);
    fs::create_directories(out);
    // The fake installer collects its record in installed.tmp and renames it last, so a test that
    // sees installed finds it whole. The record holds the arguments, the target of standard input
    // and field 6 of the stat line, which is the session.
    installer = folder / "kavrin-update-77.run";
    // Downloaded files arrive without the right to run.
    std::ofstream(installer) << "#!/bin/sh\n"
                             << "echo \"$*\" > " << shQuote((out / "installed.tmp").string()) << "\n"
                             << "readlink /proc/$$/fd/0 >> " << shQuote((out / "installed.tmp").string())
                             << "\n"
                             << "cut -d' ' -f6 /proc/$$/stat >> " << shQuote((out / "installed.tmp").string())
                             << "\n"
                             << "grep -E '^Sig(Blk|Ign):' /proc/self/status > "
                             << shQuote((out / "signals").string()) << "\n"
                             << "mv " << shQuote((out / "installed.tmp").string()) << " "
                             << shQuote((out / "installed").string()) << "\n";
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    // The space and the apostrophe check that the path is quoted properly in the script.
    program = out / "zemblar server's copy";
    writeRunnable(program, "#!/bin/sh\necho \"$*\" > " + shQuote((out / "started").string()) + "\n");

    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    auto start = processStartTime(sleeper);
    ASSERT_TRUE(start) << start.error().message();
    self = processIdentity{sleeper, *start};
  }
  void TearDown() override {
    endSleeper();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(out, ec);
  }
  // Kills and reaps the child. Without the waitpid it would remain a zombie, still listed in /proc
  // under the same number and start time. The reset to 0 makes the second call, from TearDown, do
  // nothing; a kill with 0 would reach the test's own process group.
  void endSleeper() {
    if (sleeper <= 0) return;
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    sleeper = 0;
  }
  base::Result<void> handOff(processIdentity id, scriptWait wait) {
    // The manifest names no drivers, so skipDrivers chooses to skip them; that is where the
    // --skip-drivers in the installer's record comes from. env.start stays unset, so the real
    // startScript runs.
    Manifest m;
    m.Version = "2.0.0";
    applyEnv env;
    env.readers = {};
    env.self = [id]() -> base::Result<processIdentity> { return id; };
    env.executable = [this]() -> base::Result<fs::path> { return program; };
    env.wait = wait;
    return apply(installer, m, env);
  }

  static inline int counter = 0;
  fs::path folder, out, installer, program;
  pid_t sleeper = 0;
  processIdentity self;
};

TEST_F(HandOffTest, WaitsForTheProcessThenInstallsRestartsAndCleansUp) {
  ASSERT_TRUE(handOff(self, scriptWait{600, "0.05"}));
  const fs::path script = folder / "kavrin-update.sh";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(script).find('\r'), std::string::npos);

  // Several looks go by while the process runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(out / "installed"));
  EXPECT_FALSE(fs::exists(out / "started"));

  endSleeper();
  // The program is restarted after the install, so installed needs no polling of its own below.
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "started"); }));
  EXPECT_EQ(readFile(out / "started"), "--autostart\n");
  ASSERT_TRUE(fs::exists(out / "installed"));
  const std::string installed = readFile(out / "installed");
  // Its arguments, its standard input and a session that is not this one.
  EXPECT_EQ(installed.substr(0, installed.find('\n')), "--silent --skip-drivers");
  EXPECT_NE(installed.find("\n/dev/null\n"), std::string::npos) << installed;
  // The text ends in a newline, so the search starts at size - 2, in front of it, and finds the
  // break before the last line. For "...\n4711\n" that leaves "4711\n", and stol stops at the
  // newline.
  const std::string sid = installed.substr(installed.rfind('\n', installed.size() - 2) + 1);
  EXPECT_NE(std::stol(sid), long(::getsid(0)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
}

TEST_F(HandOffTest, GivesUpWhenTheProcessDoesNotEnd) {
  // The count of 3 runs out while the child still sleeps: the script must clean up without
  // installing or restarting anything.
  ASSERT_TRUE(handOff(self, scriptWait{3, "0.05"}));
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder); }));
  EXPECT_FALSE(fs::exists(out / "installed"));
  EXPECT_FALSE(fs::exists(out / "started"));
}

TEST_F(HandOffTest, AnotherProcessWithTheSameNumberIsNotWaitedFor) {
  processIdentity reused = self;
  // The same number with another start time is what a reused process number looks like, so the
  // script must take the awaited process as gone.
  reused.startTime += 1;
  ASSERT_TRUE(handOff(reused, scriptWait{600, "0.05"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "started"); }));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(sleeper, 0), 0);  // still running
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
}

// The program blocks its stop signals (it waits for them with sigwait) and
// ignores SIGPIPE; what the script starts must not inherit either: the
// installer could not be stopped, and a pipe it writes into after its reader
// has gone would not end it.
TEST_F(HandOffTest, TheInstallerStartsWithTheDefaultSignals) {
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t stop, oldMask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &oldMask), 0);
  // The children inherit the mask and the ignored SIGPIPE at the fork inside this call. Both are
  // put back before the result is asserted, so that a failure does not leave them to later tests.
  auto r = handOff(self, scriptWait{600, "0.05"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(r) << r.error().message();

  endSleeper();
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "installed"); }));
  // The installer writes signals before it renames installed into place, so the file is complete
  // by now.
  std::istringstream lines(readFile(out / "signals"));
  std::string name, mask;
  std::map<std::string, uint64_t> masks;
  while (lines >> name >> mask) masks[name] = std::stoull(mask, nullptr, 16);
  ASSERT_EQ(masks.size(), 2u) << readFile(out / "signals");
  // Signal n is bit n - 1 of these hexadecimal masks: SIGPIPE is 13 on Linux, which gives 0x1000.
  const auto bit = [](int sig) { return uint64_t(1) << (sig - 1); };
  EXPECT_EQ(masks["SigBlk:"], 0u);
  // Only this bit is checked, because startScript resets SIGPIPE alone; other signals ignored by
  // the test's parent may still show here. The blocked mask is cleared as a whole and must be 0.
  EXPECT_EQ(masks["SigIgn:"] & bit(SIGPIPE), 0u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
}

TEST(SelfIdentityTest, NamesThisProcessAndItsStart) {
  auto id = selfIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pid, ::getpid());
  EXPECT_GT(id->startTime, 0u);
  // A failed read becomes 0, which cannot equal a start time above 0.
  EXPECT_EQ(processStartTime(id->pid).value_or(0), id->startTime);
  // Linux has no /proc/0, so the stat text comes back empty and the result is an error.
  EXPECT_FALSE(processStartTime(0));
}

}  // namespace
}  // namespace kavrin::update
