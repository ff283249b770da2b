/*
 * Checks the decisions and writes of the firewall rule code against an in-memory backend, then, on
 * Windows, the path comparison against the real system. The fixture builds a machine whose
 * callbacks read the fixture's own fields, so a test can change elevation or failure texts after
 * setup and the next call sees the change. Direct writes show up in the backend's call list, while
 * requests for an elevated copy show up in selfRuns_. Most tests compare these two records to
 * prove which route was taken, or that nothing was written.
 */
#include "server/internal/firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/log.h"
#ifdef _WIN32
#include "base/win32_windows.h"
#endif
#include "server/internal/elevation/elevation.h"

namespace kavrin::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Rules in a map; every write is noted.
class fakeFirewall final : public backend {
 public:
  std::map<std::string, ruleRead> rules;
  std::map<std::string, std::string> unreadable;  // name -> error
  std::vector<std::string> calls;
  std::string addFails;

  // A name listed in unreadable fails even if rules holds it too. A name in neither map reads as a
  // default ruleRead, which stands for a rule that does not exist, not for an error.
  base::Result<ruleRead> readRule(const std::string& name) override {
    if (auto it = unreadable.find(name); it != unreadable.end()) return base::Fail(it->second);
    auto it = rules.find(name);
    return it == rules.end() ? ruleRead{} : it->second;
  }
  toolOutcome addRule(const std::string& name, int port, const std::string& program) override {
    // Noted before the failure check, so an add that fails still appears in calls.
    calls.push_back("add " + name + " " + std::to_string(port));
    if (name == addFails) return {base::Fail("exit status 1"), "The rule could not be added."};
    rules[name] = ruleRead{true, program, std::to_string(port)};
    return {base::Ok(), "Ok."};
  }
  // Deleting an absent name succeeds and is noted all the same, so calls reveals whether the code
  // under test skipped it.
  toolOutcome deleteRule(const std::string& name) override {
    calls.push_back("delete " + name);
    rules.erase(name);
    return {base::Ok(), {}};
  }
  bool samePath(const std::string& a, const std::string& b) override {
    // Windows' rule: ignoring case.
    if (a.size() != b.size()) return false;
    // The equal sizes checked above make it safe to index b by a's length.
    for (size_t i = 0; i < a.size(); ++i) {
      // The casts matter because tolower is undefined for negative char values other than EOF.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

const std::string exe = "C:\\Program Files\\kavrin\\zemblar-server.exe";

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps parallel runs out of each other's folder, which some tests require
    // to be empty.
    temp_ = fs::temp_directory_path() / ("kavrin-fw-" + std::to_string(rd()));
    fs::create_directories(temp_);
    fw_ = std::make_shared<fakeFirewall>();
    // Capturing this makes the callbacks read elevated_, childError_ and launchError_ when called,
    // not when the machine is built.
    m_ = machine{fw_, [] { return base::Result<std::string>(exe); }, [this] { return elevated_; },
                 [this](uint32_t ms, const std::vector<std::string>& args) -> base::Result<void> {
                   selfRuns_.push_back(args);
                   EXPECT_EQ(ms, 30000u);
                   // Plays an elevated copy that fails: it writes its text to the path in the
                   // third argument, then the run itself reports only an exit code. The caller has
                   // to read the file to learn the real cause.
                   if (!childError_.empty()) {
                     EXPECT_TRUE(elevation::WriteErrorFile(args.at(2), childError_));
                     return base::Fail("elevated process exited with code 1");
                   }
                   // A launch error stands for a copy that left no error file behind.
                   return launchError_.empty() ? base::Result<void>() : base::Fail(launchError_);
                 },
                 temp_};
  }
  void TearDown() override { fs::remove_all(temp_); }

  // Installs both rules for one program. The mDNS port is fixed at 5353, so only the server rule
  // can differ by port.
  void both(const std::string& program, const std::string& serverPorts) {
    fw_->rules[serverRuleName] = {true, program, serverPorts};
    fw_->rules[mdnsRuleName] = {true, program, "5353"};
  }

  fs::path temp_;
  std::shared_ptr<fakeFirewall> fw_;
  machine m_;
  bool elevated_ = false;
  std::vector<std::vector<std::string>> selfRuns_;
  std::string childError_, launchError_;
};

// "kavrin-fw-err-", 16 lower-case hexadecimal digits, ".txt" (GoogleTest's
// own regular expressions on Windows know no character classes).
MATCHER(isErrorFileName, "") {
  const std::string prefix = "kavrin-fw-err-";
  const std::string& s = arg;
  // The full length is 14 + 16 + 4 = 34 characters.
  if (s.size() != prefix.size() + 16 + 4 || s.rfind(prefix, 0) != 0 || !s.ends_with(".txt")) return false;
  // The first character that is not a hexadecimal digit must be the dot at index 30. An earlier
  // index means a bad character or an upper-case digit among the 16.
  return s.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 16;
}

// One true flag is enough to turn the answer from create into replace, as the mixed list shows.
TEST_F(FirewallTest, NeedOf) {
  EXPECT_EQ(needOf({}), NeedNothing);
  EXPECT_EQ(needOf({{{serverRuleName, 4444}, false}}), NeedCreate);
  EXPECT_EQ(needOf({{{serverRuleName, 4444}, false}, {{mdnsRuleName, 5353}, true}}), NeedReplace);
  EXPECT_EQ(String(NeedReplace), "replace");
  EXPECT_EQ(String(NeedNothing), "nothing");
  EXPECT_EQ(String(NeedCreate), "create");
}

// The port text must be exactly the wanted port. Both "4444,5353" and "4000-5000" cover 4444 and
// still do not match, whereas a path differing only in case does.
TEST_F(FirewallTest, RuleMatching) {
  struct tc {
    std::string program, ports;
    bool want;
  };
  const tc cases[] = {
      {exe, "4444", true},
      {"c:\\program files\\KAVRIN\\zemblar-server.exe", "4444", true},
      {"C:\\Other\\zemblar-server.exe", "4444", false},
      {exe, "4444,5353", false},
      {exe, "4000-5000", false},
      {exe, "", false},
      {"", "4444", false},
  };
  for (const tc& c : cases)
    EXPECT_EQ(ruleMatches(*fw_, {true, c.program, c.ports}, 4444, exe), c.want) << c.program << c.ports;
}

// The machine is not elevated here, yet the grant succeeds without starting a copy, because
// nothing needs changing.
TEST_F(FirewallTest, BothCurrentNeedNothingAndWriteNothing) {
  both("c:\\PROGRAM FILES\\kavrin\\zemblar-server.exe", "4444");
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedNothing);
  EXPECT_FALSE(missingWith(m_, 4444));
  ASSERT_TRUE(grantWith(m_, 4444));
  EXPECT_TRUE(fw_->calls.empty());
  EXPECT_TRUE(selfRuns_.empty());
}

// Without elevation the need is only reported. With it, the same call does the replacement and
// then reports that nothing is needed.
TEST_F(FirewallTest, OtherProgramIsReplacedWhenElevated) {
  both("C:\\Old\\zemblar-server.exe", "4444");
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedReplace);
  EXPECT_TRUE(fw_->calls.empty());
  elevated_ = true;
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedNothing);
  // Each rule is deleted before it is added again, and the server rule is finished before the mDNS
  // rule is touched.
  EXPECT_THAT(fw_->calls, ElementsAre("delete kavrin Server", "add kavrin Server 4444", "delete kavrin mDNS",
                                      "add kavrin mDNS 5353"));
}

TEST_F(FirewallTest, SeveralPortsDoNotMatch) {
  both(exe, "4444,5353");
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedReplace);
  // With the server rule gone and the mDNS rule still matching, no stale rule is left, so the
  // answer drops from replace to create.
  fw_->rules.erase(serverRuleName);
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedCreate);
}

// A failed read must not count as a missing rule: even when elevated, nothing is written and
// nothing is reported as missing.
TEST_F(FirewallTest, UnreadableRulesAreLeftAlone) {
  base::log::Capture logs;
  fw_->unreadable = {{serverRuleName, "CoCreateInstance(NetFwPolicy2): HRESULT 0x80070005"},
                     {mdnsRuleName, "CoCreateInstance(NetFwPolicy2): HRESULT 0x80070005"}};
  elevated_ = true;
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedNothing);
  EXPECT_FALSE(missingWith(m_, 4444));
  EXPECT_TRUE(fw_->calls.empty());
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "firewall: cannot read rule, leaving it alone"));
}

// A null backend means no firewall to manage, so every entry point called here has to accept it
// before touching a rule.
TEST_F(FirewallTest, NoActiveFirewallNeedsNothing) {
  m_.fw = nullptr;
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedNothing);
  EXPECT_FALSE(missingWith(m_, 4444));
  ASSERT_TRUE(grantWith(m_, 4444));
  ASSERT_TRUE(addRulesWith(m_, 4444));
  removeRulesWith(m_);
  EXPECT_TRUE(selfRuns_.empty());
}

// The fake run adds no rules, so the success comes from the copy's result and not from reading the
// rules again.
TEST_F(FirewallTest, GrantNotElevatedRunsTheCopyWithAFreshErrorFile) {
  base::log::Capture logs;
  ASSERT_TRUE(grantWith(m_, 4444));
  ASSERT_EQ(selfRuns_.size(), 1u);
  ASSERT_EQ(selfRuns_[0].size(), 3u);
  EXPECT_EQ(selfRuns_[0][0], "--add-firewall-rules");
  EXPECT_EQ(selfRuns_[0][1], "4444");
  const fs::path errFile = selfRuns_[0][2];
  EXPECT_EQ(errFile.parent_path(), temp_);
  EXPECT_THAT(errFile.filename().string(), isErrorFileName());
  // A successful run must leave no error file behind.
  EXPECT_FALSE(fs::exists(errFile));
  EXPECT_TRUE(logs.Has("firewall rules added via elevated process"));
}

// The text from the error file wins over "elevated process exited with code 1".
TEST_F(FirewallTest, ChildErrorTextIsTheError) {
  childError_ = "kavrin Server: exit status 1: The requested operation requires elevation.";
  auto r = grantWith(m_, 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "child failed: " + childError_);
  EXPECT_TRUE(fs::is_empty(temp_));  // the error file is gone
}

TEST_F(FirewallTest, LaunchErrorWithoutChildText) {
  launchError_ = "ShellExecuteEx: The operation was canceled by the user.";
  EXPECT_EQ(grantWith(m_, 4444).error().message(), launchError_);
  EXPECT_TRUE(fs::is_empty(temp_));
}

// The server rule is added and the mDNS rule fails, so the message names only the latter, built as
// rule name, error, then tool output.
TEST_F(FirewallTest, ElevatedGrantAndAddRulesJoinFailures) {
  elevated_ = true;
  fw_->addFails = mdnsRuleName;
  auto r = grantWith(m_, 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kavrin mDNS: exit status 1: The rule could not be added.");
  EXPECT_TRUE(selfRuns_.empty());
  fw_->addFails.clear();
  ASSERT_TRUE(addRulesWith(m_, 4444));
  EXPECT_FALSE(missingWith(m_, 4444));
}

// Only the mDNS rule exists, so no delete is issued for the server rule. Removal goes straight to
// the backend although elevated_ is false.
TEST_F(FirewallTest, RemoveRulesSkipsMissingOnes) {
  base::log::Capture logs;
  fw_->rules[mdnsRuleName] = {true, exe, "5353"};
  removeRulesWith(m_);
  EXPECT_THAT(fw_->calls, ElementsAre("delete kavrin mDNS"));
  EXPECT_TRUE(logs.Has("firewall rule not found, skipping"));
  EXPECT_TRUE(logs.Has("firewall rule removed"));
}

// Without its own path the code cannot judge a rule: ensuring reports no need, the rules count as
// missing, and a grant fails with the reason.
TEST_F(FirewallTest, UnknownExecutable) {
  m_.exePath = [] { return base::Result<std::string>(base::Fail("gone")); };
  EXPECT_EQ(ensureRulesWith(m_, 4444), NeedNothing);
  EXPECT_TRUE(missingWith(m_, 4444));
  EXPECT_EQ(grantWith(m_, 4444).error().message(), "cannot determine executable path: gone");
}

#ifdef _WIN32
// Case, slash direction, doubled separators and dot elements are ignored. An empty path equals
// only another empty one.
TEST(SamePathWindowsTest, Table) {
  struct tc {
    std::string a, b;
    bool want;
  };
  const tc cases[] = {
      {"C:\\Program Files\\kavrin\\zemblar-server.exe", "c:\\PROGRAM FILES\\Kavrin\\ZEMBLAR-SERVER.EXE",
       true},
      {"C:/Program Files/kavrin/zemblar-server.exe", "C:\\Program Files\\kavrin\\zemblar-server.exe", true},
      {"C:\\Program Files\\kavrin\\..\\kavrin\\.\\zemblar-server.exe",
       "C:\\Program Files\\kavrin\\zemblar-server.exe", true},
      {"C:\\Program Files\\kavrin\\\\zemblar-server.exe", "C:\\Program Files\\kavrin\\zemblar-server.exe",
       true},
      {"C:\\Program Files\\kavrin2\\zemblar-server.exe", "C:\\Program Files\\kavrin\\zemblar-server.exe",
       false},
      {"", "", true},
      {"", "C:\\x.exe", false},
  };
  for (const tc& c : cases) EXPECT_EQ(samePathWindows(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// Needs a real file, because Windows can expand a short name only for a path that exists.
TEST(SamePathWindowsTest, ShortFormOfAnExistingFile) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kavrin long folder " + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path exe = dir / "zemblar-server.exe";
  std::ofstream(exe) << "x";
  wchar_t shortBuf[260];
  const DWORD n = GetShortPathNameW(exe.wstring().c_str(), shortBuf, 260);
  // Zero means failure, 260 or more means the buffer was too small, and an unchanged path means
  // there is no short form to test.
  if (n == 0 || n >= 260 || std::wstring(shortBuf) == exe.wstring()) {
    // GTEST_SKIP returns from the test, so the folder has to be removed first.
    fs::remove_all(dir);
    GTEST_SKIP() << "no 8.3 names on this volume";
  }
  EXPECT_TRUE(samePathWindows(fs::path(shortBuf).string(), exe.string()));
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kavrin::firewall
