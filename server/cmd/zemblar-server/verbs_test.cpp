// The maintenance verbs over a recorded system: what each verb asks of it.
#include "server/cmd/zemblar-server/verbs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/internal/elevation/elevation.h"

#ifdef _WIN32
#include <cstdlib>

#include "base/win32_windows.h"
#include "server/cmd/zemblar-server/platform.h"
#endif

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// Records what the verb asked of the system; nothing real is touched.
struct fakeSystem {
  // With the defaults below, a verb sees an elevated process with no gamepad, so an install verb
  // does its work in this process instead of calling runSelf.
  bool present = false;
  bool elevated = true;
  // An error set here makes the matching call fail after it has been recorded, so a failed install
  // still counts as one in installs.
  std::optional<base::Error> installErr;
  std::optional<base::Error> runSelfErr;
  int installs = 0;
  // runs and timeouts grow together in runSelf: the same index in both describes one elevated run.
  std::vector<std::vector<std::string>> runs;
  std::vector<uint32_t> timeouts;
  std::vector<std::pair<fs::path, std::string>> written;

  // Each function holds a pointer to this object, so the fake must outlive the VerbEnv and must
  // not be moved while one is in use. In return, a field changed after env() still takes effect in
  // an environment already built, and FailureTextLandsInTheParentsErrorFile relies on that.
  VerbEnv env() {
    VerbEnv e;
    e.gamepadPresent = [this] { return present; };
    e.isElevated = [this] { return elevated; };
    e.runSelf = [this](uint32_t t, const std::vector<std::string>& args) -> base::Result<void> {
      runs.push_back(args);
      timeouts.push_back(t);
      if (runSelfErr) return base::Fail(*runSelfErr);
      return base::Ok();
    };
    e.installGamepad = [this]() -> base::Result<void> {
      ++installs;
      if (installErr) return base::Fail(*installErr);
      return base::Ok();
    };
    // The text is copied into an owned string, because the view it arrives in may be gone by the
    // time a test looks at written.
    e.writeErrorFile = [this](const fs::path& p, std::string_view text) -> base::Result<void> {
      written.emplace_back(p, std::string(text));
      return base::Ok();
    };
    e.penPresent = [this] { return penPresent; };
    e.installPen = [this](const std::string& dir) -> base::Result<void> {
      calls.push_back("install pen " + dir);
      if (penErr) return base::Fail(*penErr);
      return base::Ok();
    };
    // The port is ignored here, since one answer serves every port. Which port a verb settled on
    // shows in the calls recorded by addFirewallRules and grantFirewall.
    e.firewallMissing = [this](int) { return rulesMissing; };
    e.addFirewallRules = [this](int port) -> base::Result<void> {
      calls.push_back("add rules " + std::to_string(port));
      return base::Ok();
    };
    // An empty name stands for no active firewall, in which case --add-firewall-rules ends with 0
    // and never reaches grantFirewall.
    e.firewallInUse = [this] { return firewallName; };
    e.grantFirewall = [this](int port) -> base::Result<void> {
      calls.push_back("grant " + std::to_string(port));
      if (grantErr) return base::Fail(*grantErr);
      return base::Ok();
    };
    e.removeFirewallRules = [this] { calls.push_back("remove rules"); };
    e.uninstallGamepad = [this]() -> base::Result<void> {
      calls.push_back("uninstall gamepad");
      if (padUninstallErr) return base::Fail(*padUninstallErr);
      return base::Ok();
    };
    e.uninstallPen = [this]() -> base::Result<void> {
      calls.push_back("uninstall pen");
      return base::Ok();
    };
    e.disableAutoStart = [this]() -> base::Result<void> {
      calls.push_back("disable autostart");
      return base::Ok();
    };
    e.configDir = [this]() -> base::Result<std::string> {
      if (!configDir) return base::Fail("APPDATA environment variable not set");
      return *configDir;
    };
    e.removeAll = [this](const std::string& path) -> base::Result<void> {
      calls.push_back("remove " + path);
      return base::Ok();
    };
    // Like the Linux forAskingUser, this returns false without running the step when there is no
    // asking user. Unlike it, the answer does not depend on elevated. The step runs between "as u"
    // and "as self", so a test can tell from calls which actions were done on the user's behalf
    // and which outside it.
    e.forAskingUser = [this](const std::function<void()>& step) -> base::Result<bool> {
      if (!askingUser) return false;
      calls.push_back("as " + *askingUser);
      step();
      calls.push_back("as self");
      return true;
    };
    return e;
  }

  bool penPresent = false;
  bool rulesMissing = true;
  std::string firewallName = "ufw";
  std::optional<base::Error> penErr, grantErr, padUninstallErr;
  // Without a value, configDir() fails, as it would for a user whose settings folder cannot be
  // determined.
  std::optional<std::string> configDir = "/home/u/.config/kavrin";
  // Whom the per-user steps act for; none: root runs the verb for itself.
  std::optional<std::string> askingUser = "u";
  // What the verb did, in order, besides installs and elevated runs.
  std::vector<std::string> calls;
};

// An empty result means that no verb was among the arguments. The views do not own their text, so
// strings passed in must live until the call returns.
std::optional<int> runArgs(std::vector<std::string_view> args, const VerbEnv& env) {
  return runVerb(args, env);
}

// Near misses must not count as verbs: a value attached with "=", other letter case, a single
// dash, or a cut-off name. "--cleanup-al" begins with one verb and is the beginning of another, so
// matching by prefix in either direction would fail here.
TEST(VerbsTest, NoVerbLetsStartUpGoOn) {
  fakeSystem sys;
  for (auto args : std::vector<std::vector<std::string_view>>{{},
                                                              {"-v"},
                                                              {"-autostart", "-no-such-flag"},
                                                              {"--install-vigem-driver=x"},
                                                              {"--INSTALL-VIGEM-DRIVER"},
                                                              {"--cleanup-al"},
                                                              {"-provision"},
                                                              {"--Cleanup"}}) {
    EXPECT_FALSE(findVerb(args));
    // An empty optional is what lets the caller continue with normal start-up. An exit code of 0
    // would be a different answer, namely that a verb ran and succeeded.
    EXPECT_FALSE(runArgs(args, sys.env()));
  }
  EXPECT_EQ(sys.installs, 0);
  EXPECT_TRUE(sys.runs.empty());
}

TEST(VerbsTest, VerbIsFoundAnywhereBeforeTheFlags) {
  // Found after a flag, and after one the flag parser would refuse.
  for (auto args : std::vector<std::vector<std::string_view>>{{"--install-vigem-driver"},
                                                              {"-v", "--install-vigem-driver"},
                                                              {"-bogus", "--install-vigem-driver", "/e"}}) {
    EXPECT_EQ(findVerb(args), kInstallVigemVerb);
    fakeSystem sys;
    // The comparison is between an optional and a number, so an empty result fails it as well: the
    // verb must have run and returned 0.
    EXPECT_EQ(runArgs(args, sys.env()), 0);
    EXPECT_EQ(sys.installs, 1);
  }
}

// The order of the decisions shows in the counts. A gamepad that is present ends the verb with 0
// before elevation matters, an elevated process installs by itself, and any other goes through
// runSelf once and installs nothing itself.
TEST(VerbsTest, InstallVigemOutcomes) {
  struct Case {
    const char* name;
    // The first four flags set up the fake, and withErrFile decides whether a path follows the
    // verb. The failure text is expected in that file only when a path was given; without one the
    // exit code alone carries the failure.
    bool present, elevated, installFails, runSelfFails, withErrFile;
    int code, installs, runs;
    const char* written;  // the error file's text, or null when untouched
  } cases[] = {
      {"already present, no prompt", true, false, false, false, true, 0, 0, 0, nullptr},
      {"elevated install", false, true, false, false, true, 0, 1, 0, nullptr},
      {"elevated install fails", false, true, true, false, true, 1, 1, 0, "udev rule: denied"},
      {"elevated failure without a file", false, true, true, false, false, 1, 1, 0, nullptr},
      {"elevates itself", false, false, false, false, true, 0, 0, 1, nullptr},
      {"elevation fails", false, false, false, true, true, 1, 0, 1, "pkexec: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem sys;
    sys.present = c.present;
    sys.elevated = c.elevated;
    if (c.installFails) sys.installErr = base::Error("udev rule: denied");
    if (c.runSelfFails) sys.runSelfErr = base::Error("pkexec: refused");
    std::vector<std::string_view> args{"--install-vigem-driver"};
    if (c.withErrFile) args.push_back("/tmp/vigem-err-x.txt");
    EXPECT_EQ(runArgs(args, sys.env()), c.code);
    EXPECT_EQ(sys.installs, c.installs);
    // An assertion that stops the test, as runs[0] and timeouts[0] are read next and would be out
    // of bounds on an empty list.
    ASSERT_EQ(int(sys.runs.size()), c.runs);
    if (c.runs) {
      // The elevated copy gets the same verb and the same error file.
      EXPECT_EQ(sys.runs[0], (std::vector<std::string>{"--install-vigem-driver", "/tmp/vigem-err-x.txt"}));
      EXPECT_EQ(sys.timeouts[0], 180000u);
    }
    // The row "elevation fails" expects text here too: when runSelf itself fails, the process that
    // asked for elevation writes that error to the file.
    if (c.written) {
      ASSERT_EQ(sys.written.size(), 1u);
      EXPECT_EQ(sys.written[0].first, fs::path("/tmp/vigem-err-x.txt"));
      EXPECT_EQ(sys.written[0].second, c.written);
    } else {
      EXPECT_TRUE(sys.written.empty());
    }
  }
}

// The real error-file write: the failure lands in the file that the parent
// made, and a path the parent did not make is never created.
TEST(VerbsTest, FailureTextLandsInTheParentsErrorFile) {
  std::error_code ec;
  // The random part keeps runs apart. create_directory returns false for a folder that already
  // exists, so the assertion below also stops the test if the name is taken.
  const fs::path dir = fs::temp_directory_path() / ("kavrin-verbs-" + elevation::randomHex());
  ASSERT_TRUE(fs::create_directory(dir, ec)) << ec.message();
  auto file = elevation::CreateErrorFile(dir, "vigem-err-");
  ASSERT_TRUE(file) << file.error().message();
  { std::ofstream(*file) << "old text that must go"; }

  fakeSystem sys;
  sys.installErr = base::Error("vigem: install udev rule: permission denied");
  VerbEnv env = sys.env();
  // Only the writer is replaced by the real one. The failure still comes from the fake install,
  // and sys.written stays empty in this test.
  env.writeErrorFile = elevation::WriteErrorFile;
  // Kept in a named string because the argument list holds only views; a temporary would leave the
  // view dangling.
  const std::string path = file->string();
  EXPECT_EQ(runArgs({"--install-vigem-driver", path}, env), 1);
  // The whole content is compared, so text appended after the old line would fail.
  EXPECT_EQ(elevation::ReadErrorFile(*file), "vigem: install udev rule: permission denied");

  // Missing file: still exit 1, nothing made.
  const std::string missing = (dir / "not-made.txt").string();
  EXPECT_EQ(runArgs({"--install-vigem-driver", missing}, env), 1);
  EXPECT_FALSE(fs::exists(missing));

  // Success leaves the file as it was.
  sys.installErr.reset();
  // env was built before the reset, but its functions read sys through a pointer, so this run sees
  // an install that succeeds. The text from the first failure must survive, which shows that
  // success writes nothing, not even an empty text.
  EXPECT_EQ(runArgs({"--install-vigem-driver", path}, env), 0);
  EXPECT_EQ(elevation::ReadErrorFile(*file), "vigem: install udev rule: permission denied");
  fs::remove_all(dir, ec);
}

// The trailing "--cleanup" is a second verb in every list, so the first one must win: for
// "--provision" the answer is "--provision". It also shows that "--cleanup-all" and
// "--cleanup-machine" are not taken for the shorter "--cleanup".
TEST(VerbsTest, EachVerbIsFound) {
  for (std::string_view v : {"--install-vigem-driver", "--provision", "--add-firewall-rules", "--cleanup",
                             "--cleanup-all", "--cleanup-machine"}) {
    std::vector<std::string_view> args{"-v", v, "--cleanup"};
    EXPECT_EQ(findVerb(args), v);
  }
}

// A port is decimal digits only, from 1 to 65535. Leading zeros are allowed, so "080" gives 80,
// while "0x50", which is 80 in hexadecimal, is refused along with signs and spaces. "999999999999"
// does not fit in 32 bits and must be refused, not wrapped into some valid port.
TEST(VerbsTest, PortArgument) {
  struct Case {
    std::string_view text;
    std::optional<int> port;
  } cases[] = {{"1", 1},
               {"4444", 4444},
               {"65535", 65535},
               {"080", 80},
               {"0", std::nullopt},
               {"65536", std::nullopt},
               {"70000", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"+80", std::nullopt},
               {"0x50", std::nullopt},
               {" 80", std::nullopt},
               {"80 ", std::nullopt},
               {"4444a", std::nullopt},
               {"999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parsePort(c.text), c.port);
  }
}

// A missing port falls back to 44444, but one that is present and wrong is an error and never
// falls back. A refused port leaves calls empty: it is checked before anything is asked of the
// firewall. In the "-v" row, whatever follows the verb is taken as the port, even when it looks
// like a flag.
TEST(VerbsTest, AddFirewallRules) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    bool grantFails;
    int code;
    std::vector<std::string> calls;
    const char* written;
  } cases[] = {
      {"default port", {"--add-firewall-rules"}, false, 0, {"grant 44444"}, nullptr},
      {"given port", {"--add-firewall-rules", "4444", "/tmp/e"}, false, 0, {"grant 4444"}, nullptr},
      {"failure lands in the file",
       {"--add-firewall-rules", "4444", "/tmp/e"},
       true,
       1,
       {"grant 4444"},
       "netsh: exit status 1"},
      {"word refused",
       {"--add-firewall-rules", "abc", "/tmp/e"},
       false,
       1,
       {},
       "add firewall rules: \"abc\" is not a port"},
      {"zero refused", {"--add-firewall-rules", "0"}, false, 1, {}, nullptr},
      {"too large refused", {"--add-firewall-rules", "65536"}, false, 1, {}, nullptr},
      {"a flag is no port", {"--add-firewall-rules", "-v"}, false, 1, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem sys;
    if (c.grantFails) sys.grantErr = base::Error("netsh: exit status 1");
    // The capture has to exist before the verb runs, or the record looked up below would be
    // missed. Each case makes its own, so a success message from one row cannot satisfy the next.
    base::log::Capture logs;
    EXPECT_EQ(runArgs(c.args, sys.env()), c.code);
    EXPECT_EQ(sys.calls, c.calls);
    // Success is said too, naming the firewall.
    auto done = logs.Find("firewall rules in place: devices can reach this computer");
    // Checked in both directions: a failed grant or a refused port must not leave a message saying
    // that the rules are in place.
    EXPECT_EQ(done.has_value(), c.code == 0);
    if (done) {
      EXPECT_EQ(base::log::Capture::AttrOf(*done, "firewall"), "ufw");
    }
    if (c.written) {
      ASSERT_EQ(sys.written.size(), 1u);
      EXPECT_EQ(sys.written[0].first, fs::path("/tmp/e"));
      EXPECT_EQ(sys.written[0].second, c.written);
    } else {
      EXPECT_TRUE(sys.written.empty());
    }
  }
}

// With no firewall active the verb says so and grants nothing, rather than
// end in silence as if it had done its work.
TEST(VerbsTest, AddFirewallRulesSaysWhenNoFirewallIsActive) {
  fakeSystem sys;
  sys.firewallName = "";
  base::log::Capture logs;
  // Having nothing to do counts as success, so the result is 0 and the error file given as
  // "/tmp/e" stays untouched.
  EXPECT_EQ(runArgs({"--add-firewall-rules", "4444", "/tmp/e"}, sys.env()), 0);
  EXPECT_TRUE(sys.calls.empty());
  EXPECT_TRUE(sys.written.empty());
  auto rec = logs.Find("no firewall is active; nothing to do");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kInfo);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "port"), "4444");
}

// Options are checked as a whole before anything runs: "--vigem --bogus" neither installs the
// gamepad nor asks for elevation. After that, only missing parts matter, and if none is missing
// there is no prompt even for a process that is not elevated.
TEST(VerbsTest, Provision) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    bool elevated, penPresent, padPresent, rulesMissing;
    int code;
    // The arguments expected by the elevated copy are a reduced list. With the pen present and the
    // gamepad and rules missing, "--vmulti /d" is dropped and "--provision --vigem --firewall
    // 4444" is passed on.
    std::vector<std::vector<std::string>> runs;
    // The last row gives the firewall first and the pen last, yet expects the pen before the
    // rules, so the order of work is fixed and not that of the command line. Gamepad installs are
    // counted in padInstalls and do not appear here, so their place in the order is not checked.
    std::vector<std::string> calls;
    int padInstalls;
  } cases[] = {
      {"unknown option: nothing at all",
       {"--provision", "--vigem", "--bogus"},
       false,
       false,
       false,
       true,
       1,
       {},
       {},
       0},
      {"bad port", {"--provision", "--firewall", "70000"}, true, false, false, true, 1, {}, {}, 0},
      {"nothing missing, no prompt",
       {"--provision", "--vmulti", "/d", "--vigem", "--firewall", "4444"},
       false,
       true,
       true,
       false,
       0,
       {},
       {},
       0},
      {"only what is missing is asked for",
       {"--provision", "--vmulti", "/d", "--vigem", "--firewall", "4444"},
       false,
       true,
       false,
       true,
       0,
       {{"--provision", "--vigem", "--firewall", "4444"}},
       {},
       0},
      {"elevated installs in order",
       {"--provision", "--firewall", "4444", "--vigem", "--vmulti", "/d"},
       true,
       false,
       false,
       true,
       0,
       {},
       {"install pen /d", "add rules 4444"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem sys;
    sys.elevated = c.elevated;
    sys.penPresent = c.penPresent;
    sys.present = c.padPresent;
    sys.rulesMissing = c.rulesMissing;
    EXPECT_EQ(runArgs(c.args, sys.env()), c.code);
    EXPECT_EQ(sys.runs, c.runs);
    // Rows without an elevated run have no timeouts, and the loop then checks nothing; the
    // comparison of runs above covers those.
    for (auto t : sys.timeouts) EXPECT_EQ(t, 390000u);
    EXPECT_EQ(sys.calls, c.calls);
    EXPECT_EQ(sys.installs, c.padInstalls);
  }
}

TEST(VerbsTest, ProvisionFailures) {
  fakeSystem sys;
  sys.penErr = base::Error("udev rule: denied");
  sys.installErr = base::Error("uinput: missing");
  // Every part runs even after one failed; the result is a failure.
  EXPECT_EQ(runArgs({"--provision", "--vmulti", "/d", "--vigem", "--firewall", "4444"}, sys.env()), 1);
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"install pen /d", "add rules 4444"}));
  EXPECT_EQ(sys.installs, 1);

  // A refused prompt ends --provision with 1, like any other failure. Only the cleanup verbs are
  // shown to give it a code of its own, 3.
  fakeSystem refused;
  refused.elevated = false;
  refused.runSelfErr = base::Error("elevated process exited with code 126").WithCode(elevation::errCancelled);
  EXPECT_EQ(runArgs({"--provision", "--vigem"}, refused.env()), 1);
}

// Cleanup has a machine part, which needs elevation, and a part done for the asking user. Without
// elevation the first goes through runSelf and the second stays in this process; with it, both run
// here, machine part first.
TEST(VerbsTest, Cleanup) {
  struct Case {
    const char* name;
    std::string_view verb;
    bool elevated;
    // The error's code decides what follows. With errCancelled the verb stops with 3 and removes
    // nothing, so the user's entry is kept too. Any other error, such as exit code 1, still lets
    // the user part run and ends with 1.
    std::optional<base::Error> runSelfErr;
    bool padFails;
    // If the settings folder is unknown, --cleanup-all still disables the autostart entry, removes
    // no folder and returns 1.
    bool noConfigDir;
    int code;
    std::vector<std::string> calls;
    int runs;
  } cases[] = {
      {"prompt refused: nothing removed",
       "--cleanup",
       false,
       base::Error("elevated process exited with code 126").WithCode(elevation::errCancelled),
       false,
       false,
       3,
       {},
       1},
      {"machine part fails: entry still removed",
       "--cleanup",
       false,
       base::Error("elevated process exited with code 1"),
       false,
       false,
       1,
       {"as u", "disable autostart", "as self"},
       1},
      {"not elevated",
       "--cleanup",
       false,
       std::nullopt,
       false,
       false,
       0,
       {"as u", "disable autostart", "as self"},
       1},
      {"all removes the settings folder",
       "--cleanup-all",
       false,
       std::nullopt,
       false,
       false,
       0,
       {"as u", "disable autostart", "remove /home/u/.config/kavrin", "as self"},
       1},
      {"all without a settings folder",
       "--cleanup-all",
       false,
       std::nullopt,
       false,
       true,
       1,
       {"as u", "disable autostart", "as self"},
       1},
      {"elevated runs everything here",
       "--cleanup",
       true,
       std::nullopt,
       false,
       false,
       0,
       {"remove rules", "uninstall gamepad", "uninstall pen", "as u", "disable autostart", "as self"},
       0},
      {"elevated, a driver fails: the rest still runs",
       "--cleanup",
       true,
       std::nullopt,
       true,
       false,
       1,
       {"remove rules", "uninstall gamepad", "uninstall pen", "as u", "disable autostart", "as self"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem sys;
    sys.elevated = c.elevated;
    sys.runSelfErr = c.runSelfErr;
    if (c.padFails) sys.padUninstallErr = base::Error("pnputil: exit status 5");
    if (c.noConfigDir) sys.configDir.reset();
    EXPECT_EQ(runArgs({c.verb}, sys.env()), c.code);
    // The full list is compared, order included, so an extra removal fails the test as surely as a
    // missing one.
    EXPECT_EQ(sys.calls, c.calls);
    ASSERT_EQ(int(sys.runs.size()), c.runs);
    if (c.runs) {
      // The elevated copy gets "--cleanup-machine" for --cleanup and --cleanup-all alike. The user
      // part is not handed over to it, because this process does that part itself.
      EXPECT_EQ(sys.runs[0], std::vector<std::string>{"--cleanup-machine"});
      EXPECT_EQ(sys.timeouts[0], 180000u);
    }
  }
}

// The fake is elevated by default, so the machine part runs in this process. With no asking user
// the step is never run, and leaving the user's entry and folder alone still counts as success,
// with a log line to say so.
TEST(VerbsTest, CleanupAsRootForNoUserLeavesRootsFolders) {
  base::log::Capture logs;
  fakeSystem sys;
  sys.askingUser.reset();
  EXPECT_EQ(runArgs({"--cleanup-all"}, sys.env()), 0);
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"remove rules", "uninstall gamepad", "uninstall pen"}));
  EXPECT_TRUE(logs.Has(
      base::log::Level::kInfo,
      "cleanup: run by root for no user; the Start on Login entry and the settings folder are left"));
}

TEST(VerbsTest, VerbLogGoesToTheAskingUsersFolderOnly) {
  fakeSystem sys;
  // The process id keeps test processes that run at the same time out of each other's folder. The
  // folder is created for real, so a missing server.log cannot be explained by a missing folder.
  sys.configDir = (fs::temp_directory_path() / ("kavrin-verblog-" + std::to_string(::getpid()))).string();
  fs::create_directories(*sys.configDir);
  // configDir would still give a usable path. It is the absent asking user alone that must keep
  // the log file from being opened.
  sys.askingUser.reset();
  {
    base::log::Capture logs;
    initVerbLog(sys.env());
    auto rec = logs.Find("logging to file disabled: no config dir");
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "run by root for no user");
  }
  EXPECT_FALSE(fs::exists(fs::path(*sys.configDir) / "server.log"));
  fs::remove_all(*sys.configDir);
}

// This verb never elevates itself: without the rights it returns 1, and runs stays empty, so no
// prompt appears. With them, a gamepad driver that fails to uninstall does not keep the pen from
// being uninstalled, though the result is still 1.
TEST(VerbsTest, CleanupMachine) {
  fakeSystem user;
  user.elevated = false;
  EXPECT_EQ(runArgs({"--cleanup-machine"}, user.env()), 1);
  EXPECT_TRUE(user.calls.empty());
  EXPECT_TRUE(user.runs.empty());

  fakeSystem admin;
  admin.padUninstallErr = base::Error("pnputil: exit status 5");
  EXPECT_EQ(runArgs({"--cleanup-machine"}, admin.env()), 1);
  EXPECT_EQ(admin.calls, (std::vector<std::string>{"remove rules", "uninstall gamepad", "uninstall pen"}));
  admin.padUninstallErr.reset();
  EXPECT_EQ(runArgs({"--cleanup-machine"}, admin.env()), 0);
}

#ifdef _WIN32

// Delivers a console event as the system does: the process's handlers run on
// a thread of their own. Returns once they are done (and the process is still
// there).
void deliverConsoleEvent(DWORD ctrl) {
  // The routine is looked up by name at run time. The detour through void* turns the general
  // function pointer from GetProcAddress into a thread entry point.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  // These exit codes differ from STATUS_CONTROL_C_EXIT, so a failure to deliver the event fails
  // the test and is not mistaken for a verb that ended properly.
  if (routine == nullptr) std::_Exit(2);
  HANDLE t = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(uintptr_t{ctrl}), 0, nullptr);
  if (t == nullptr) std::_Exit(3);
  // When a handler ends the process, this wait never returns. Getting past it means that the
  // process survived the event.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

// Ctrl+C, Ctrl+Break or closing the console while a verb waits on the
// administrator's prompt ends the verb's process, as it ends any console
// program: the handler the program readies at its start for the server's
// orderly stop does not swallow it.
TEST(VerbsDeathTest, ConsoleEventsEndAVerbWaitingOnThePrompt) {
  // Each event gets a child process of its own, since a passing case ends the process.
  // prepareStopRequests comes before attachConsole because handlers run newest first, and the one
  // that ends the verb must come ahead of the stop handler. A verb that outlives the event exits
  // with 10 plus its result, for example 10 on success, which fails the check.
  for (DWORD ctrl : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
    EXPECT_EXIT(
        {
          prepareStopRequests();
          attachConsole();
          fakeSystem sys;
          sys.elevated = false;
          VerbEnv env = sys.env();
          env.runSelf = [ctrl](uint32_t, const std::vector<std::string>&) -> base::Result<void> {
            // The event arrives while the verb is inside runSelf, the point where it would be
            // waiting on the prompt. The return below is reached only if the event did not end the
            // process.
            deliverConsoleEvent(ctrl);
            return base::Ok();
          };
          const std::vector<std::string_view> args{kInstallVigemVerb};
          std::_Exit(10 + runVerb(args, env).value_or(1));
        },
        ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "")
        << "event " << ctrl;
  }
}

#endif

}  // namespace
}  // namespace kavrin
