#include "server/internal/firewall/firewall_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace kavrin::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(ParseTest, ServiceNamesAndPorts) {
  EXPECT_EQ(serviceName("kavrin Server"), "kavrin-server");
  EXPECT_EQ(serviceName("kavrin mDNS"), "kavrin-mdns");
  EXPECT_EQ(udpPorts("4444/udp\n"), "4444");
  EXPECT_EQ(udpPorts("4444/udp 5353/udp 80/tcp"), "4444,5353");
  EXPECT_EQ(udpPorts(""), "");
  EXPECT_EQ(ufwComment("kavrin Server"), "6b617672696e20536572766572");
}

TEST(ParseTest, UfwRuleFile) {
  const std::string text =
      "*filter\n"
      "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n"
      "-A ufw-user-input -p udp --dport 4444 -j ACCEPT -m comment --comment 'kavrin Server'\n"
      "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e206d444e53\n"
      "### tuple ### allow tcp 4445 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n"
      "### tuple ### deny udp 4446 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n"
      "### tuple ### allow udp 4447 0.0.0.0/0 any 0.0.0.0/0 in\n"
      "### tuple ### allow udp 4448 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n";
  EXPECT_THAT(ufwPorts(text, "kavrin Server"), ElementsAre("4444", "4448"));
  EXPECT_THAT(ufwPorts(text, "kavrin mDNS"), ElementsAre("5353"));
  EXPECT_TRUE(ufwPorts(text, "other").empty());
}

TEST(ParseTest, UfwRuleThatLetsAPortIn) {
  struct tc {
    const char* line;
    bool opens;
  };
  for (const tc& c : {
           tc{"### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in", true},
           tc{"### tuple ### allow udp 5353 ::/0 any ::/0 in comment=6b", true},
           tc{"### tuple ### allow any 5353 0.0.0.0/0 any 0.0.0.0/0 in", true},
           tc{"### tuple ### allow udp 80,5353 0.0.0.0/0 any 0.0.0.0/0 in", true},
           tc{"### tuple ### allow udp 5000:6000 0.0.0.0/0 any 0.0.0.0/0 in", true},
           tc{"### tuple ### allow tcp 5353 0.0.0.0/0 any 0.0.0.0/0 in", false},
           tc{"### tuple ### deny udp 5353 0.0.0.0/0 any 0.0.0.0/0 in", false},
           tc{"### tuple ### allow udp 5354 0.0.0.0/0 any 0.0.0.0/0 in", false},
           tc{"### tuple ### allow udp 5353 0.0.0.0/0 any 192.168.1.0/24 in", false},
           tc{"### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in_eth0", false},
           tc{"### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 out", false},
           tc{"-A ufw-user-input -p udp --dport 5353 -j ACCEPT", false},
       }) {
    EXPECT_EQ(ufwOpens(std::string(c.line) + "\n", 5353), c.opens) << c.line;
  }
}

// Makes `bin` the whole PATH, with `timeout` linked in: no firewall tool of
// this machine can be reached, whatever it has installed.
void onlyFakesOnPath(const fs::path& bin) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / "timeout") && !fs::exists(bin / "timeout"))
      fs::create_symlink(fs::path(dir) / "timeout", bin / "timeout", ec);
  }
  ::setenv("PATH", bin.c_str(), 1);
}

// Fake firewall-cmd and ufw on a PATH of their own (with `timeout`, which
// the code starts firewall-cmd with, and nothing else of this machine's):
// each notes its call and answers from a file named after its arguments
// (output and exit code).
class LinuxFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavrin-fwl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "answers");
    fs::create_directories(dir_ / "root/etc/ufw");
    for (const char* tool : {"firewall-cmd", "ufw"}) {
      const fs::path script = dir_ / "bin" / tool;
      std::ofstream(script) << "#!/bin/sh\n"
                            << "PATH=/usr/bin:/bin\n"
                            << "echo \"" << tool << " $*\" >> '" << (dir_ / "calls").string() << "'\n"
                            << "key=$(printf '%s' \"" << tool << " $*\" | tr '/ ' '%_')\n"
                            << "a='" << (dir_ / "answers").string() << "'/$key\n"
                            << "[ -e \"$a.out\" ] && cat \"$a.out\"\n"
                            << "[ -e \"$a.code\" ] && exit $(cat \"$a.code\")\n"
                            << "exit 0\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    oldPath_ = std::getenv("PATH");
    onlyFakesOnPath(dir_ / "bin");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void answer(std::string cmd, const std::string& out, int code) {
    for (char& c : cmd) c = c == '/' ? '%' : c == ' ' ? '_' : c;
    std::ofstream(dir_ / "answers" / (cmd + ".out")) << out;
    std::ofstream(dir_ / "answers" / (cmd + ".code")) << code;
  }
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearCalls() { fs::remove(dir_ / "calls"); }

  machine with(std::shared_ptr<backend> fw) {
    return machine{std::move(fw), [] { return base::Result<std::string>("/opt/kavrin/zemblar-server"); },
                   [] { return true; }, nullptr, dir_};
  }

  const toolRunner run_ = [](std::span<const std::string> argv) { return elevation::RunTool(argv); };
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(LinuxFirewallTest, DetectsTheActiveFirewall) {
  const std::string state = "firewall-cmd --state";
  answer(state, "running\n", 0);
  auto fw = detect(run_, dir_ / "root");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->name(), "firewalld");
  // Not running, or not installed: no firewalld.
  answer(state, "not running\n", 252);
  EXPECT_EQ(detect(run_, dir_ / "root"), nullptr);
  answer(state, "", 127);
  EXPECT_EQ(detect(run_, dir_ / "root"), nullptr);
  std::ofstream(dir_ / "root/etc/ufw/ufw.conf") << "# comment\nENABLED=no\n";
  EXPECT_EQ(detect(run_, dir_ / "root"), nullptr);
  std::ofstream(dir_ / "root/etc/ufw/ufw.conf") << "# comment\nENABLED=yes\nLOGLEVEL=low\n";
  fw = detect(run_, dir_ / "root");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->name(), "ufw");
}

// Only firewalld's own "not running" means it is not there. Stopped at the
// time limit, refused by its bus, or failing otherwise, it says nothing: the
// check cannot tell, a grant writes nothing and says why, and provisioning
// does not take it for done.
TEST_F(LinuxFirewallTest, AFirewalldThatDoesNotAnswerCannotTell) {
  const std::string state = "firewall-cmd --state";
  // ufw is enabled too: it must not be taken for the firewall in use.
  std::ofstream(dir_ / "root/etc/ufw/ufw.conf") << "ENABLED=yes\n";
  struct tc {
    int code;
    const char* out;
    const char* why;
  };
  for (const tc& c : {tc{124, "", "no answer within 5 s"},
                      tc{253, "Authorization failed.\n", "exit status 253: Authorization failed."},
                      tc{252, "", "exit status 252"}, tc{1, "dbus error\n", "exit status 1: dbus error"}}) {
    SCOPED_TRACE(c.code);
    answer(state, c.out, c.code);
    auto fw = detect(run_, dir_ / "root");
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->name(), "firewalld");
    machine m = with(fw);
    m.elevated = [] { return false; };
    auto n = checkWith(m, 4444);
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().message(),
                ::testing::EndsWith(std::string("firewalld did not say whether it runs: ") + c.why));
    EXPECT_TRUE(missingWith(m, 4444));
    m.elevated = [] { return true; };
    auto g = grantWith(m, 4444);
    ASSERT_FALSE(g);
    EXPECT_THAT(g.error().message(), ::testing::StartsWith("cannot read the firewall rules: "));
    EXPECT_FALSE(addRulesWith(m, 4444));
  }
  // Nothing but the state was asked, of either firewall.
  for (const std::string& call : calls()) EXPECT_EQ(call, "firewall-cmd --state") << call;
}

// firewalld is asked under a time limit, so a tool that hangs on a stuck
// D-Bus cannot hold its caller: timeout stops it and answers 124.
TEST(LinuxFirewallDetect, FirewalldIsAskedWithinATimeLimit) {
  std::vector<std::string> asked;
  toolRunner run = [&](std::span<const std::string> argv) -> base::Result<elevation::ToolResult> {
    asked.assign(argv.begin(), argv.end());
    return elevation::ToolResult{124, ""};
  };
  auto fw = detect(run, fs::path("/nonexistent"));
  ASSERT_NE(fw, nullptr);
  EXPECT_FALSE(fw->readRule(serverRuleName));
  EXPECT_EQ(asked, (std::vector<std::string>{"timeout", std::to_string(detectLimitSeconds), "firewall-cmd",
                                             "--state"}));
}

TEST(ZonesTest, ZonesOfTheListeningInterfaces) {
  const std::string active =
      "home\n  interfaces: eth0 eth1\npublic (default)\n  interfaces: wlan0\ntrusted\n  sources: "
      "10.0.0.0/8\n";
  struct tc {
    const char* name;
    std::vector<std::string> ifaces;
    std::vector<std::string> want;
  };
  for (const tc& c : {tc{"one zone", {"eth0", "eth1"}, {"home"}},
                      tc{"two zones in interface order", {"wlan0", "eth1"}, {"public", "home"}},
                      tc{"an interface in no zone: the default", {"eth0", "usb0"}, {"home", "block"}},
                      tc{"no interface: the default", {}, {"block"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zonesFor(active, "block", c.ifaces), c.want);
  }
  EXPECT_EQ(zonesFor("", "public", {"eth0"}), std::vector<std::string>{"public"});
}

// The stand-ins for firewall-cmd and ufw that keep state (testdata/), alone
// on PATH: firewalld's zones and services in a JSON file, ufw's rules in its
// rule file under a fake root.
class StatefulFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavrin-fws-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "fwd");
    fs::create_directories(dir_ / "root/etc/ufw");
    for (const char* tool : {"firewall-cmd", "ufw"})
      fs::create_symlink(fs::path(KAVRIN_FIREWALL_TESTDATA) / tool, dir_ / "bin" / tool);
    // eth0 is in "home", wlan0 in no zone; "work" has no interface.
    std::ofstream(dir_ / "fwd/default") << "public\n";
    for (const char* conf : {"permanent", "runtime"}) {
      for (const char* zone : {"public", "home", "work"}) {
        fs::create_directories(dir_ / "fwd" / conf / "zones" / zone / "services");
        std::ofstream(dir_ / "fwd" / conf / "zones" / zone / "interfaces")
            << (zone == std::string("home") ? "eth0\n" : "");
      }
      fs::create_directories(dir_ / "fwd" / conf / "services");
    }
    oldPath_ = std::getenv("PATH");
    onlyFakesOnPath(dir_ / "bin");
    ::setenv("FAKE_FIREWALLD", (dir_ / "fwd").c_str(), 1);
    ::setenv("FAKE_UFW_ROOT", (dir_ / "root").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_FIREWALLD");
    ::unsetenv("FAKE_UFW_ROOT");
    fs::remove_all(dir_);
  }

  // The services enabled in a zone of a configuration, sorted.
  std::string services(const std::string& conf, const std::string& zone) {
    std::set<std::string> names;
    const fs::path d = dir_ / "fwd" / conf / "zones" / zone / "services";
    if (fs::exists(d))
      for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // A file of the fake firewalld's state, its lines sorted.
  std::string listed(const std::string& file) {
    std::ifstream in(dir_ / "fwd" / file);
    std::set<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.insert(l);
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : " ") + l;
    return out;
  }
  void reload() {
    auto r = elevation::RunTool(std::vector<std::string>{"firewall-cmd", "--reload"});
    ASSERT_TRUE(r && r->exitCode == 0);
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Elevated unless told otherwise; the elevated copy is this same code,
  // elevated, after `beforeCopy` (the copy can read what the user cannot).
  // The check as the user makes it (elevated, it would write the rules).
  Need userCheck(machine& m, int port) {
    const bool was = elevated_;
    elevated_ = false;
    auto n = checkWith(m, port);
    elevated_ = was;
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? *n : Need(-1);
  }

  machine with(std::shared_ptr<backend> fw) {
    machine m{std::move(fw), [] { return base::Result<std::string>("/opt/kavrin/zemblar-server"); },
              [this] { return elevated_; }, nullptr, dir_};
    m.runSelf = [this, fw = m.fw](uint32_t, const std::vector<std::string>& args) -> base::Result<void> {
      ++copies_;
      if (beforeCopy_) beforeCopy_();
      machine copy = with(fw);
      copy.elevated = [] { return true; };
      auto r = grantWith(copy, std::stoi(args.at(1)));
      if (afterCopy_) afterCopy_();
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
    return m;
  }

  const toolRunner run_ = [](std::span<const std::string> argv) { return elevation::RunTool(argv); };
  const interfaceLister ifaces_ = [] { return std::vector<std::string>{"eth0", "wlan0"}; };
  fs::path dir_;
  std::string oldPath_;
  bool elevated_ = true;
  int copies_ = 0;
  std::function<void()> beforeCopy_, afterCopy_;
};

TEST_F(StatefulFirewallTest, FirewalldGrantOpensTheZonesOfTheListeningInterfaces) {
  machine m = with(newFirewalld(run_, ifaces_));
  EXPECT_EQ(userCheck(m, 4444), NeedCreate);
  fs::remove(dir_ / "fwd/calls");
  ASSERT_TRUE(grantWith(m, 4444));
  // eth0's zone and, for wlan0, the default zone; no other. The running
  // configuration gets the ports, the permanent one the services.
  EXPECT_EQ(listed("runtime/zones/home/ports"), "4444/udp 5353/udp");
  EXPECT_EQ(listed("runtime/zones/public/ports"), "4444/udp 5353/udp");
  EXPECT_EQ(listed("runtime/zones/work/ports"), "");
  EXPECT_EQ(services("permanent", "home"), "kavrin-mdns kavrin-server");
  EXPECT_EQ(services("permanent", "public"), "kavrin-mdns kavrin-server");
  EXPECT_EQ(services("permanent", "work"), "");
  EXPECT_EQ(listed("permanent/services/kavrin-server/ports"), "4444/udp");
  // Written without a reload, in a few calls (reading, one new service per
  // rule, one call per zone and configuration, and the check after it).
  const std::string grantCalls = read(dir_ / "fwd/calls");
  EXPECT_THAT(grantCalls, ::testing::Not(::testing::HasSubstr("--reload")));
  EXPECT_LE(std::count(grantCalls.begin(), grantCalls.end(), '\n'), 14) << grantCalls;
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);
  EXPECT_FALSE(missingWith(m, 4444));

  // firewalld reloaded or started again: the permanent configuration alone
  // lets devices in.
  reload();
  EXPECT_EQ(services("runtime", "home"), "kavrin-mdns kavrin-server");
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);

  // Another port: the server's service is replaced, the mDNS one kept.
  EXPECT_EQ(userCheck(m, 4000), NeedReplace);
  ASSERT_TRUE(grantWith(m, 4000));
  EXPECT_EQ(userCheck(m, 4000), NeedNothing);
  EXPECT_EQ(userCheck(m, 4444), NeedReplace);
  EXPECT_EQ(listed("permanent/services/kavrin-server/ports"), "4000/udp");

  // Removed from every zone it was put in, now and for good.
  removeRulesWith(m);
  for (const char* zone : {"home", "public"}) {
    EXPECT_EQ(services("runtime", zone), "") << zone;
    EXPECT_EQ(services("permanent", zone), "") << zone;
    EXPECT_EQ(listed(std::string("runtime/zones/") + zone + "/ports"), "") << zone;
  }
  EXPECT_EQ(userCheck(m, 4000), NeedCreate);
  // Elevated, the check writes what is missing at once.
  EXPECT_EQ(*checkWith(m, 4000), NeedNothing);
  EXPECT_EQ(userCheck(m, 4000), NeedNothing);
}

// What others set up in the running configuration survives a grant and the
// clean-up: another program's port opened at run time only, an interface
// bound to a zone at run time only, and the user's own rule for the mDNS
// port, which is not ours to write or remove.
TEST_F(StatefulFirewallTest, FirewalldGrantLeavesWhatOthersDid) {
  std::ofstream(dir_ / "fwd/runtime/zones/home/ports") << "8080/tcp\n5353/udp\n";
  std::ofstream(dir_ / "fwd/permanent/zones/home/ports") << "5353/udp\n";
  std::ofstream(dir_ / "fwd/runtime/zones/work/interfaces") << "wlan0\n";
  machine m = with(newFirewalld(run_, ifaces_));
  EXPECT_EQ(userCheck(m, 4444), NeedCreate);
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(listed("runtime/zones/home/ports"), "4444/udp 5353/udp 8080/tcp");
  EXPECT_EQ(listed("runtime/zones/work/interfaces"), "wlan0");
  EXPECT_EQ(listed("runtime/zones/work/ports"), "4444/udp 5353/udp");
  EXPECT_EQ(listed("runtime/zones/public/ports"), "");
  EXPECT_EQ(services("permanent", "work"), "kavrin-mdns kavrin-server");
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);

  removeRulesWith(m);
  EXPECT_EQ(listed("runtime/zones/home/ports"), "5353/udp 8080/tcp");
  EXPECT_EQ(listed("permanent/zones/home/ports"), "5353/udp");
  EXPECT_EQ(listed("runtime/zones/work/ports"), "");
  EXPECT_EQ(listed("runtime/zones/work/interfaces"), "wlan0");
  EXPECT_FALSE(fs::exists(dir_ / "fwd/permanent/services/kavrin-mdns"));
  EXPECT_THAT(read(dir_ / "fwd/calls"), ::testing::Not(::testing::HasSubstr("--reload")));
}

// The clean-up runs where the server's interfaces are in another zone than
// when the rules were written (the laptop is on another network, or on
// none): the rules go all the same, from the zones they are in.
TEST_F(StatefulFirewallTest, FirewalldRulesAreRemovedWhateverZoneTheInterfacesAreInNow) {
  std::vector<std::string> ifaces = {"wlan0"};
  machine m = with(newFirewalld(run_, [&ifaces] { return ifaces; }));
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(listed("runtime/zones/public/ports"), "4444/udp 5353/udp");
  ifaces = {"eth0"};
  EXPECT_EQ(userCheck(m, 4444), NeedCreate);
  removeRulesWith(m);
  EXPECT_EQ(listed("runtime/zones/public/ports"), "");
  EXPECT_EQ(services("permanent", "public"), "");
  EXPECT_FALSE(fs::exists(dir_ / "fwd/permanent/services/kavrin-server"));
  EXPECT_FALSE(fs::exists(dir_ / "fwd/permanent/services/kavrin-mdns"));
  // With nothing of ours left, nothing is asked to be deleted.
  fs::remove(dir_ / "fwd/calls");
  removeRulesWith(m);
  EXPECT_THAT(read(dir_ / "fwd/calls"), ::testing::Not(::testing::HasSubstr("--delete-service")));
}

TEST_F(StatefulFirewallTest, FirewalldGrantIsCheckedAfterItRan) {
  machine m = with(newFirewalld(run_, ifaces_));
  // The running configuration takes the writes but applies nothing.
  std::ofstream(dir_ / "fwd/deaf");
  auto r = grantWith(m, 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "the firewall still blocks this server after the rules were written (kavrin Server, kavrin mDNS)");
  EXPECT_FALSE(addRulesWith(m, 4444));
}

TEST_F(StatefulFirewallTest, FirewalldThatAUserMayNotReadCannotTell) {
  base::log::Capture logs;
  machine m = with(newFirewalld(run_, ifaces_));
  std::ofstream(dir_ / "fwd/denied");
  elevated_ = false;
  auto c = checkWith(m, 4444);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(),
              ::testing::StartsWith("cannot tell whether the firewall lets devices in: kavrin Server: "));
  EXPECT_THAT(c.error().message(), ::testing::HasSubstr("Authorization failed."));
  EXPECT_TRUE(missingWith(m, 4444));
  // The grant leaves the looking to the elevated copy, which writes and checks.
  beforeCopy_ = [this] { fs::remove(dir_ / "fwd/denied"); };
  afterCopy_ = [this] { std::ofstream(dir_ / "fwd/denied"); };
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(copies_, 1);
  EXPECT_EQ(listed("runtime/zones/home/ports"), "4444/udp 5353/udp");
}

TEST_F(StatefulFirewallTest, FirewalldErrorCarriesTheOutput) {
  machine m = with(newFirewalld(run_, ifaces_));
  // A default zone that firewalld does not know.
  std::ofstream(dir_ / "fwd/default") << "gone\n";
  auto r = addRulesWith(m, 4444);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("kavrin Server: exit status 112: "));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Error: INVALID_ZONE: gone\n"));
}

TEST_F(StatefulFirewallTest, UfwRulesByCommentWrittenAndChecked) {
  machine m = with(newUfw(run_, dir_ / "root"));
  EXPECT_TRUE(missingWith(m, 4444));
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(read(dir_ / "root/etc/ufw/user.rules"),
            "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n"
            "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e206d444e53\n");
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);
  EXPECT_EQ(userCheck(m, 4000), NeedReplace);
  ASSERT_TRUE(grantWith(m, 4000));
  EXPECT_EQ(read(dir_ / "root/etc/ufw/user.rules"),
            "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e206d444e53\n"
            "### tuple ### allow udp 4000 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n");
  removeRulesWith(m);
  EXPECT_EQ(read(dir_ / "root/etc/ufw/user.rules"), "");
  EXPECT_EQ(userCheck(m, 4000), NeedCreate);
}

// The user's own "ufw allow 5353/udp" already lets the mDNS port in. ufw
// would take an equal rule of ours for an update of theirs (our comment on
// their rule), which the clean-up would then delete: so nothing is written
// for that port, and the clean-up leaves the rule as it was.
TEST_F(StatefulFirewallTest, UfwUsersOwnRuleIsNeitherAdoptedNorDeleted) {
  const std::string users = "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in\n";
  std::ofstream(dir_ / "root/etc/ufw/user.rules") << users;
  machine m = with(newUfw(run_, dir_ / "root"));
  EXPECT_EQ(userCheck(m, 4444), NeedCreate);
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(
      read(dir_ / "root/etc/ufw/user.rules"),
      users + "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n");
  EXPECT_THAT(read(dir_ / "calls"), ::testing::Not(::testing::HasSubstr("port 5353")));
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);
  removeRulesWith(m);
  EXPECT_EQ(read(dir_ / "root/etc/ufw/user.rules"), users);
  EXPECT_THAT(read(dir_ / "calls"), ::testing::Not(::testing::HasSubstr("port 5353")));

  // The stand-in does what ufw does with an equal rule: the comment of the
  // newer one replaces the older one's, and a delete takes either.
  auto added = elevation::RunTool(std::vector<std::string>{"ufw", "allow", "proto", "udp", "to", "any",
                                                           "port", "5353", "comment", "kavrin mDNS"});
  ASSERT_TRUE(added && added->exitCode == 0);
  EXPECT_EQ(added->output, "Rule updated\n");
  EXPECT_EQ(read(dir_ / "root/etc/ufw/user.rules"),
            "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e206d444e53\n");
}

TEST_F(StatefulFirewallTest, UfwRulesAUserCannotReadAreNoAllGood) {
  // ufw's rule file is root's: as the user sees it, it cannot be read.
  const fs::path rules = dir_ / "root/etc/ufw/user.rules";
  auto hide = [&] { fs::create_symlink(rules.filename(), rules); };  // a loop: unreadable
  auto show = [&] { fs::remove(rules); };
  hide();
  machine m = with(newUfw(run_, dir_ / "root"));
  elevated_ = false;
  auto c = checkWith(m, 4444);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(),
              ::testing::StartsWith("cannot tell whether the firewall lets devices in: "));
  EXPECT_TRUE(missingWith(m, 4444));
  // The grant is no longer a success that did nothing.
  beforeCopy_ = show;
  afterCopy_ = [&] {
    fs::rename(rules, dir_ / "saved.rules");
    hide();
  };
  ASSERT_TRUE(grantWith(m, 4444));
  EXPECT_EQ(copies_, 1);
  fs::remove(rules);
  fs::rename(dir_ / "saved.rules", rules);
  EXPECT_EQ(userCheck(m, 4444), NeedNothing);

  // Elevated and still unreadable: the grant says so.
  elevated_ = true;
  fs::rename(rules, dir_ / "saved.rules");
  hide();
  auto g = grantWith(m, 4444);
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message(), ::testing::StartsWith("cannot read the firewall rules: "));
}

TEST_F(StatefulFirewallTest, AHangingToolIsEndedAndTellsNothing) {
  base::FakeClock clock;
  const toolRunner limited = [&clock](std::span<const std::string> argv) {
    return elevation::RunToolWithin(argv, std::chrono::seconds(20), clock);
  };
  machine m = with(newFirewalld(limited, ifaces_));
  elevated_ = false;
  std::ofstream(dir_ / "fwd/hang");
  std::optional<base::Result<Need>> got;
  std::thread check([&] { got = checkWith(m, 4444); });
  // Each rule's read waits once.
  for (int rule = 0; rule < 2; ++rule) {
    clock.BlockUntilWaiters(1);
    clock.Advance(std::chrono::seconds(20));
  }
  check.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_THAT(got->error().message(), ::testing::HasSubstr("firewall-cmd: no answer within 20 s"));
}

}  // namespace
}  // namespace kavrin::firewall
