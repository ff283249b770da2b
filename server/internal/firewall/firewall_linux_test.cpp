#include "server/internal/firewall/firewall_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Fake firewall-cmd and ufw first on PATH: each notes its call and answers
// from a file named after its arguments (output and exit code).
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
                            << "echo \"" << tool << " $*\" >> '" << (dir_ / "calls").string() << "'\n"
                            << "key=$(printf '%s' \"" << tool << " $*\" | tr '/ ' '%_')\n"
                            << "a='" << (dir_ / "answers").string() << "'/$key\n"
                            << "[ -e \"$a.out\" ] && cat \"$a.out\"\n"
                            << "[ -e \"$a.code\" ] && exit $(cat \"$a.code\")\n"
                            << "exit 0\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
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
  answer("firewall-cmd --state", "running\n", 0);
  EXPECT_NE(detect(run_, dir_ / "root"), nullptr);
  answer("firewall-cmd --state", "not running\n", 252);
  EXPECT_EQ(detect(run_, dir_ / "root"), nullptr);
  std::ofstream(dir_ / "root/etc/ufw/ufw.conf") << "# comment\nENABLED=no\n";
  EXPECT_EQ(detect(run_, dir_ / "root"), nullptr);
  std::ofstream(dir_ / "root/etc/ufw/ufw.conf") << "# comment\nENABLED=yes\nLOGLEVEL=low\n";
  EXPECT_NE(detect(run_, dir_ / "root"), nullptr);
}

TEST_F(LinuxFirewallTest, FirewalldServicesOfTheirOwn) {
  answer("firewall-cmd --permanent --query-service=kavrin-server", "no\n", 1);
  answer("firewall-cmd --permanent --query-service=kavrin-mdns", "Error: INVALID_SERVICE: kavrin-mdns\n",
         101);
  machine m = with(newFirewalld(run_));
  EXPECT_EQ(ensureRulesWith(m, 4444), NeedNothing);  // elevated: written at once
  EXPECT_THAT(calls(),
              ElementsAre("firewall-cmd --permanent --query-service=kavrin-server",
                          "firewall-cmd --permanent --query-service=kavrin-mdns",
                          "firewall-cmd --permanent --new-service=kavrin-server",
                          "firewall-cmd --permanent --service=kavrin-server --set-short=kavrin Server",
                          "firewall-cmd --permanent --service=kavrin-server --add-port=4444/udp",
                          "firewall-cmd --permanent --add-service=kavrin-server", "firewall-cmd --reload",
                          "firewall-cmd --permanent --new-service=kavrin-mdns",
                          "firewall-cmd --permanent --service=kavrin-mdns --set-short=kavrin mDNS",
                          "firewall-cmd --permanent --service=kavrin-mdns --add-port=5353/udp",
                          "firewall-cmd --permanent --add-service=kavrin-mdns", "firewall-cmd --reload"));

  // Present with another port: replaced.
  answer("firewall-cmd --permanent --query-service=kavrin-server", "yes\n", 0);
  answer("firewall-cmd --permanent --query-service=kavrin-mdns", "yes\n", 0);
  answer("firewall-cmd --permanent --service=kavrin-server --get-ports", "4000/udp\n", 0);
  answer("firewall-cmd --permanent --service=kavrin-mdns --get-ports", "5353/udp\n", 0);
  m.elevated = [] { return false; };
  EXPECT_EQ(ensureRulesWith(m, 4444), NeedReplace);
  EXPECT_EQ(ensureRulesWith(m, 4000), NeedNothing);

  // A query firewalld refuses is no answer: the rule is left alone.
  answer("firewall-cmd --permanent --query-service=kavrin-server", "Authorization failed.\n", 252);
  EXPECT_EQ(ensureRulesWith(m, 4444), NeedNothing);

  clearCalls();
  answer("firewall-cmd --permanent --query-service=kavrin-server", "yes\n", 0);
  removeRulesWith(m);
  EXPECT_THAT(calls(),
              ElementsAre("firewall-cmd --permanent --query-service=kavrin-server",
                          "firewall-cmd --permanent --service=kavrin-server --get-ports",
                          "firewall-cmd --permanent --remove-service=kavrin-server",
                          "firewall-cmd --permanent --delete-service=kavrin-server", "firewall-cmd --reload",
                          "firewall-cmd --permanent --query-service=kavrin-mdns",
                          "firewall-cmd --permanent --service=kavrin-mdns --get-ports",
                          "firewall-cmd --permanent --remove-service=kavrin-mdns",
                          "firewall-cmd --permanent --delete-service=kavrin-mdns", "firewall-cmd --reload"));
}

TEST_F(LinuxFirewallTest, FirewalldFailureCarriesTheOutput) {
  answer("firewall-cmd --permanent --query-service=kavrin-server", "no\n", 1);
  answer("firewall-cmd --permanent --query-service=kavrin-mdns", "yes\n", 0);
  answer("firewall-cmd --permanent --service=kavrin-mdns --get-ports", "5353/udp\n", 0);
  answer("firewall-cmd --permanent --add-service=kavrin-server", "Error: ZONE_CONFLICT\n", 34);
  machine m = with(newFirewalld(run_));
  auto r = addRulesWith(m, 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kavrin Server: exit status 34: Error: ZONE_CONFLICT\n");
}

TEST_F(LinuxFirewallTest, UfwRulesByComment) {
  machine m = with(newUfw(run_, dir_ / "root"));
  EXPECT_TRUE(missingWith(m, 4444));
  ASSERT_TRUE(addRulesWith(m, 4444));
  EXPECT_THAT(calls(), ElementsAre("ufw allow proto udp to any port 4444 comment kavrin Server",
                                   "ufw allow proto udp to any port 5353 comment kavrin mDNS"));
  std::ofstream(dir_ / "root/etc/ufw/user.rules")
      << "### tuple ### allow udp 4000 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e20536572766572\n"
      << "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in comment=6b617672696e206d444e53\n";
  std::ofstream(dir_ / "root/etc/ufw/user6.rules")
      << "### tuple ### allow udp 4000 ::/0 any ::/0 in comment=6b617672696e20536572766572\n";
  m.elevated = [] { return false; };
  EXPECT_EQ(ensureRulesWith(m, 4000), NeedNothing);
  EXPECT_EQ(ensureRulesWith(m, 4444), NeedReplace);
  clearCalls();
  removeRulesWith(m);
  EXPECT_THAT(calls(), ElementsAre("ufw delete allow proto udp to any port 4000",
                                   "ufw delete allow proto udp to any port 5353"));
}

}  // namespace
}  // namespace kavrin::firewall
