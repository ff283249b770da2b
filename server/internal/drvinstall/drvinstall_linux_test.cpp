/*
 * Tests installing, uninstalling and checking a driver package on Linux without touching the
 * machine's own udev rules or modules. The fixture passes the code a system description whose root
 * folder, elevation answer, user and device probe the test controls, while the real tool runner
 * finds fake scripts through a replaced PATH. The scripts append to a call log, which tests
 * compare with the files under the fake root, the returned errors and the captured log records.
 * PATH belongs to the whole process, so it is saved before each test and put back after it. One
 * test tries the real device probe instead and is skipped without root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "server/internal/drvinstall/drvinstall.h"

namespace kavrin::drvinstall {
namespace {

namespace fs = std::filesystem;

// A fake root folder, and fake udevadm and modprobe alone on PATH (no tool
// of this machine is reachable) that note each call and fail when a file
// named after their first argument says so.
class LinuxInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("kavrin-drvinstall-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "root");
    for (const char* tool : {"udevadm", "modprobe"}) {
      const fs::path script = dir_ / "bin" / tool;
      // For "udevadm settle --timeout=15" the script appends that line to the calls file, then
      // looks for fail-udevadm-settle. If that file exists it prints boom and exits with 2,
      // otherwise it exits with 0. The call is noted before the check, so failed calls show up in
      // the log too.
      std::ofstream(script) << "#!/bin/sh\necho \"" << tool << " $*\" >> '" << (dir_ / "calls").string()
                            << "'\nif [ -e '" << dir_.string() << "/fail-" << tool
                            << "-'\"$1\" ]; then echo boom; exit 2; fi\n";
      // A file written through ofstream gets no execute permission, so without this the runner
      // could not start the script.
      fs::permissions(script, fs::perms::owner_all);
    }
    // Must be read before the next line replaces it, as TearDown restores PATH from this copy.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    sys_.root = dir_ / "root";
    sys_.elevated = [] { return true; };
    sys_.run = [](std::span<const std::string> argv) { return elevation::RunTool(argv); };
    sys_.user = 1000;
    // Stands in for the real probe: it records the node relative to the fake root and the user it
    // was asked for, such as "dev/uinput as 1000", and answers with opens_. It reads opens_ at the
    // time of the call, so a test can change the answer after SetUp.
    sys_.canOpen = [this](const fs::path& node, std::optional<uid_t> user) {
      ++probes_;
      probed_.push_back(node.lexically_relative(dir_ / "root").string() + " as " +
                        (user ? std::to_string(*user) : "root"));
      return opens_;
    };
    // What the device itself says does not count: an elevated copy can
    // always open it.
    pkg_ = Package{.Name = "vigem", .Shared = true, .Opens = [] { return true; }};
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // A file that does not exist reads as an empty string. That is why the tests can take an empty
  // calls() to mean that no tool was run.
  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string calls() const { return read(dir_ / "calls"); }
  // Makes one kind of call fail and leaves the tool's others working: failOn("modprobe", "uhid")
  // breaks "modprobe uhid" but not "modprobe uinput". It lasts until the marker file is deleted.
  void failOn(const std::string& tool, const std::string& first) {
    std::ofstream(dir_ / ("fail-" + tool + "-" + first)) << "";
  }

  fs::path dir_;
  std::string oldPath_;
  // Everything the code under test needs from the machine goes through this value, so tests change
  // its members to stage a situation.
  linuxSystem sys_;
  Package pkg_;
  int probes_ = 0;
  std::vector<std::string> probed_;
  bool opens_ = true;
};

TEST_F(LinuxInstallTest, InstallWritesTheRuleAndModuleEntryAndProbes) {
  base::log::Capture logs;
  ASSERT_TRUE(installWith(pkg_, sys_));
  const fs::path rule = dir_ / "root/etc/udev/rules.d/70-kavrin-vigem.rules";
  const fs::path mods = dir_ / "root/etc/modules-load.d/kavrin-vigem.conf";
  // The whole text is compared, so a change to the rule's wording or version has to be made here
  // as well.
  EXPECT_EQ(read(rule),
            "# kavrin Server owner mark: KAVRSV\n"
            "# version 1.0.0.0\n"
            "# Gives the user at the local seat the kernel's virtual input devices, for kavrin Server's\n"
            "# pen tablet, pointer and game controller. kavrin Server's clean-up removes this file.\n"
            "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n"
            "KERNEL==\"uhid\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uhid\"\n");
  EXPECT_EQ(read(mods), "# kavrin Server owner mark: KAVRSV\nuinput\nuhid\n");
  struct stat st {};
  ASSERT_EQ(::stat(rule.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order matters: the modules are loaded first, and udev must reload its rules before the
  // trigger, or the devices would be processed again under the old ones. Settle comes last to wait
  // for the events the trigger caused.
  EXPECT_EQ(calls(),
            "modprobe uinput\n"
            "modprobe uhid\n"
            "udevadm control --reload\n"
            "udevadm trigger --subsystem-match=misc --sysname-match=uinput --sysname-match=uhid\n"
            "udevadm settle --timeout=15\n");
  // Both devices are tried, and as the user 1000 from the fixture, not as root.
  EXPECT_EQ(probed_, (std::vector<std::string>{"dev/uinput as 1000", "dev/uhid as 1000"}));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "drvinstall: driver installed"));
  EXPECT_EQ(*installedVersionWith(pkg_, sys_), "1.0.0.0");
  // Again: the files are ours, so they are written once more.
  ASSERT_TRUE(installWith(pkg_, sys_));
}

TEST_F(LinuxInstallTest, InstallFailures) {
  sys_.elevated = [] { return false; };
  EXPECT_EQ(installWith(pkg_, sys_).error().message(), "vigem: admin elevation required");
  // A refusal for lack of elevation has to come before the first file is written and the first
  // tool is run.
  EXPECT_FALSE(fs::exists(dir_ / "root/etc"));
  EXPECT_EQ(calls(), "");
  sys_.elevated = [] { return true; };

  opens_ = true;

  // A failed reload ends the install, unlike a failed settle, which is only logged. The message
  // carries the command, its exit status and what the script printed.
  failOn("udevadm", "control");
  EXPECT_EQ(installWith(pkg_, sys_).error().message(),
            "vigem: udevadm control --reload: exit status 2: boom");
}

// A device the user still cannot open ends the install with its cause: a
// kernel without the module, a node udev never made, or one the rule did
// not open.
TEST_F(LinuxInstallTest, DeviceThatDoesNotOpenIsNamedWithItsCause) {
  const std::string dev = (dir_ / "root/dev").string();
  struct tc {
    const char* name;
    bool nodes, moduleFails;
    std::string want;
  };
  // The probe refuses in each row, so the cause depends on the other two flags. A missing node
  // blames the module if loading it failed and udev if it did not; a node that exists is reported
  // as closed, whatever modprobe said.
  for (const tc& c :
       {tc{"module missing", false, true,
           "vigem: the uinput kernel module is not available: exit status 2: boom"},
        tc{"no node, module loaded", false, false,
           "vigem: the udev rule is in place but " + dev + "/uinput does not exist"},
        tc{"node closed to the user", true, false,
           "vigem: the udev rule is in place but " + dev + "/uinput does not open for the user"},
        // Loading failed but the node is there (built in): the
        // module is not the cause.
        tc{"node closed, module not loadable", true, true,
           "vigem: the udev rule is in place but " + dev + "/uinput does not open for the user"}}) {
    SCOPED_TRACE(c.name);
    // Files and the failure marker from the previous row would change this one's result, so both
    // are cleared. Removing a marker that is not there is no error.
    fs::remove_all(dir_ / "root");
    fs::remove(dir_ / "fail-modprobe-uinput");
    if (c.nodes) {
      fs::create_directories(dir_ / "root/dev");
      std::ofstream(dir_ / "root/dev/uinput") << "";
      std::ofstream(dir_ / "root/dev/uhid") << "";
    }
    if (c.moduleFails) failOn("modprobe", "uinput");
    opens_ = false;
    auto r = installWith(pkg_, sys_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(LinuxInstallTest, ModuleAndSettleTroubleIsOnlyLogged) {
  base::log::Capture logs;
  // Neither failure stops the install, because the probe still finds that the devices open, and
  // that decides the outcome.
  failOn("modprobe", "uhid");
  failOn("udevadm", "settle");
  ASSERT_TRUE(installWith(pkg_, sys_));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "drvinstall: cannot load a kernel module"));
  auto rec = logs.Find("drvinstall: install did not settle in time");
  ASSERT_TRUE(rec);
  // The same limit as the --timeout=15 given to udevadm, here in milliseconds.
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "timeout_ms"), "15000");
}

TEST_F(LinuxInstallTest, UninstallRemovesOnlyOurs) {
  ASSERT_TRUE(installWith(pkg_, sys_));
  const fs::path other = dir_ / "root/etc/udev/rules.d/70-other-uinput.rules";
  // A rule for the same device in the same folder, but under another name and without the owner
  // mark.
  std::ofstream(other) << "KERNEL==\"uinput\", MODE=\"0666\"\n";
  // Drops the calls made by the install, so the comparison below sees those of the uninstall
  // alone.
  fs::remove(dir_ / "calls");
  ASSERT_TRUE(uninstallWith(pkg_, sys_));
  EXPECT_FALSE(fs::exists(dir_ / "root/etc/udev/rules.d/70-kavrin-vigem.rules"));
  EXPECT_FALSE(fs::exists(dir_ / "root/etc/modules-load.d/kavrin-vigem.conf"));
  EXPECT_TRUE(fs::exists(other));
  // Udev has to forget the removed rule, hence the reload and trigger. No module is unloaded and
  // nothing waits for udev to settle.
  EXPECT_EQ(calls(),
            "udevadm control --reload\n"
            "udevadm trigger --subsystem-match=misc --sysname-match=uinput --sysname-match=uhid\n");
  EXPECT_EQ(*installedVersionWith(pkg_, sys_), "");
}

TEST_F(LinuxInstallTest, FilesWithoutTheMarkAreLeftAlone) {
  base::log::Capture logs;
  const fs::path rule = dir_ / "root/etc/udev/rules.d/70-kavrin-vigem.rules";
  fs::create_directories(rule.parent_path());
  std::ofstream(rule) << "# someone else's\nKERNEL==\"uinput\", MODE=\"0660\"\n";
  // The file sits at the very path the install would write, yet it is refused and not overwritten.
  EXPECT_THAT(installWith(pkg_, sys_).error().message(),
              ::testing::HasSubstr("belongs to a different program"));
  ASSERT_TRUE(uninstallWith(pkg_, sys_));
  EXPECT_TRUE(fs::exists(rule));
  EXPECT_EQ(*installedVersionWith(pkg_, sys_), "");
  EXPECT_TRUE(logs.Has("drvinstall: leaving a file that a different program made"));
  EXPECT_TRUE(logs.Has("drvinstall: no udev rule or modules-load entry of ours, nothing to remove"));
  // Covers the install and the uninstall above: ownership is checked before any tool runs, and
  // with nothing removed there is nothing for udev to reload.
  EXPECT_EQ(calls(), "");

  // A link to a marked file is not ours either, and is not followed.
  const fs::path marked = dir_ / "marked";
  // The target holds the correct text with the mark, so the link itself is the one reason to leave
  // it alone.
  std::ofstream(marked) << ruleText();
  fs::remove(rule);
  fs::create_symlink(marked, rule);
  ASSERT_TRUE(uninstallWith(pkg_, sys_));
  EXPECT_TRUE(fs::is_symlink(rule));
  EXPECT_TRUE(fs::exists(marked));
}

// The pen's and the gamepad's packages write the same rule and entry, so
// those of either give the user both devices: provisioning the pen after
// the gamepad asks for no second administrator prompt.
TEST_F(LinuxInstallTest, InstalledOnlyWhenTheUserHasTheDevices) {
  const Package pen{.Name = "vmulti", .Shared = true, .Opens = [] { return true; }};
  const Package other{.Name = "other", .Shared = true, .Opens = [] { return true; }};
  struct tc {
    const char* name;
    bool rule, mods, opens, want;
    const Package* filesOf = nullptr;  // whose files are there; none: this package's
  };
  // The expected answer is true just where the rule, the entry and an open device come together.
  // Whose package name the files carry makes no difference.
  for (const tc& c : {tc{"nothing", false, false, false, false},
                      tc{"devices open but nothing of ours", false, false, true, false},
                      tc{"rule only", true, false, true, false}, tc{"entry only", false, true, true, false},
                      tc{"both, devices closed to the user", true, true, false, false},
                      tc{"both, devices open", true, true, true, true},
                      tc{"the pen's files, devices open", true, true, true, true, &pen},
                      tc{"the pen's files, devices closed", true, true, false, false, &pen},
                      tc{"the pen's rule only", true, false, true, false, &pen},
                      tc{"files of any package of ours", true, true, true, true, &other}}) {
    SCOPED_TRACE(c.name);
    const Package& owner = c.filesOf ? *c.filesOf : pkg_;
    // The package decides the file names, while ruleText and modulesText give the same content for
    // whichever owner is chosen.
    const fs::path rule = rulePath(owner, sys_.root), mods = modulesPath(owner, sys_.root);
    fs::remove_all(sys_.root / "etc");
    fs::create_directories(rule.parent_path());
    fs::create_directories(mods.parent_path());
    if (c.rule) std::ofstream(rule) << ruleText();
    if (c.mods) std::ofstream(mods) << modulesText();
    opens_ = c.opens;
    EXPECT_EQ(usableWith(pkg_, sys_), c.want);
  }
  // Another program's files of a name like ours are not ours.
  fs::remove_all(sys_.root / "etc");
  fs::create_directories(rulePath(pen, sys_.root).parent_path());
  fs::create_directories(modulesPath(pen, sys_.root).parent_path());
  std::ofstream(rulePath(pen, sys_.root)) << "KERNEL==\"uinput\", MODE=\"0666\"\n";
  std::ofstream(modulesPath(pen, sys_.root)) << "uinput\n";
  opens_ = true;
  EXPECT_FALSE(usableWith(pkg_, sys_));
}

// The real probe, on device nodes of the fake root: root takes the user's
// place to try them.
TEST_F(LinuxInstallTest, ProbeOpensAsTheUser) {
  // Taking on another user's ID needs root, so an ordinary test run cannot try this.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's place";
  const uid_t nobody = 65534;
  const fs::path node = devicePath("uinput", sys_.root);
  fs::create_directories(node.parent_path());
  // The other user must be able to pass through the folders above the node. Otherwise an open
  // would fail because of a folder, and the refusals below would prove nothing about the node's
  // own mode.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(sys_.root, fs::perms::all);
  fs::permissions(node.parent_path(), fs::perms::all);
  EXPECT_FALSE(openAs(node, nobody));  // absent
  std::ofstream(node) << "";
  ASSERT_EQ(::chown(node.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  EXPECT_TRUE(openAs(node, std::nullopt));  // root itself
  EXPECT_FALSE(openAs(node, nobody));
  // The group may now open the node, but that is group 0. The probe must still fail, which it
  // would not do if it kept root's group while trying as the user.
  ASSERT_EQ(::chmod(node.c_str(), 0660), 0);
  EXPECT_FALSE(openAs(node, nobody));
  ASSERT_EQ(::chown(node.c_str(), 0, 65534), 0);  // the user's own group
  EXPECT_TRUE(openAs(node, nobody));
  // Now the user owns the node, so the owner bits of 0600 are enough without the group.
  ASSERT_EQ(::chown(node.c_str(), nobody, 0), 0);
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  EXPECT_TRUE(openAs(node, nobody));
}

TEST_F(LinuxInstallTest, NothingInstalled) {
  EXPECT_EQ(*installedVersionWith(pkg_, sys_), "");
  // Uninstalling what was never installed succeeds and runs no tool.
  ASSERT_TRUE(uninstallWith(pkg_, sys_));
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace kavrin::drvinstall
