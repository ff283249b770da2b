#include "server/internal/appcheck/appcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/env_testing.h"

namespace kavrin::appcheck {
namespace {

Verdict verdictOf(const std::string& contents, Verdict missingKey = VerdictBlocked) {
  std::istringstream in(contents);
  return kritaVerdictWithDefault(&in, missingKey);
}

TEST(KritaVerdictTest, Table) {
  struct tc {
    const char* name;
    std::string contents;
    Verdict want;
  };
  const std::vector<tc> cases = {
      {"true", "useWin8PointerInput=true\n", VerdictOK},
      {"true in other case with spaces", "  UseWin8PointerInput  =  TRUE  \n", VerdictOK},
      {"false", "useWin8PointerInput=false\n", VerdictBlocked},
      {"anything else", "useWin8PointerInput=1\n", VerdictBlocked},
      {"empty value", "useWin8PointerInput=\n", VerdictBlocked},
      {"first occurrence decides", "useWin8PointerInput=true\nuseWin8PointerInput=false\n", VerdictOK},
      {"after comments and other keys",
       "# useWin8PointerInput=false\nfoo=bar\nnoequals\n\nuseWin8PointerInput=true", VerdictOK},
      {"value holds an equals sign", "useWin8PointerInput=true=1\n", VerdictBlocked},
      {"crlf line ends", "a=b\r\nuseWin8PointerInput=true\r\n", VerdictOK},
      {"only after a section", "a=b\n[General]\nuseWin8PointerInput=true\n", VerdictBlocked},
      {"empty file", "", VerdictBlocked},
      {"missing key", "colorSet=x\n", VerdictBlocked},
  };
  for (const tc& c : cases) EXPECT_EQ(verdictOf(c.contents), c.want) << c.name;
}

TEST(KritaVerdictTest, NoStreamIsUnknown) { EXPECT_EQ(KritaVerdict(nullptr), VerdictUnknown); }

TEST(KritaVerdictTest, OverlongLine) {
  const std::string longLine(std::size_t(1) << 20 | 1, 'x');
  // Without the key, a line over 1 MiB makes the reading fail.
  EXPECT_EQ(verdictOf(longLine + "\n"), VerdictUnknown);
  // A decision made before it stands.
  EXPECT_EQ(verdictOf("useWin8PointerInput=true\n" + longLine), VerdictOK);
  // A line of exactly 1 MiB is still read.
  EXPECT_EQ(verdictOf(std::string(std::size_t(1) << 20, 'y') + "\n"), VerdictBlocked);
}

TEST(KritaVerdictTest, MissingKeyFollowsThePlatform) {
  std::istringstream in("a=b\n");
  EXPECT_EQ(KritaVerdict(&in), kritaMissingKeyVerdict);
  // Krita has no WinTab mode off Windows: no key there is no problem.
  EXPECT_EQ(kritaMissingKeyVerdict, VerdictOK);
}

TEST(KritaFindingTest, RemedyOnlyWhenBlocked) {
  Finding f = KritaFinding("KRITA.exe", VerdictBlocked);
  EXPECT_EQ(f.AppID, "KRITA.exe");
  EXPECT_EQ(f.App, "Krita");
  EXPECT_EQ(f.Verdict, VerdictBlocked);
  EXPECT_EQ(
      f.Remedy,
      "Krita is set to use WinTab, which cannot see kavrin's pen. In Krita, open Settings → Configure Krita "
      "→ Tablet settings and choose “Windows 8+ Pointer Input (Windows Ink)”, then restart Krita.");
  EXPECT_EQ(KritaFinding("krita", VerdictOK), (Finding{"krita", "Krita", VerdictOK, ""}));
}

TEST(KritarcPathTest, XDGConfigFolder) {
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(kritarcPath(), "/cfg/kritarc");
  }
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    base::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(kritarcPath(), "/home/u/.config/kritarc");
  }
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    base::ScopedEnv home("HOME", "");
    EXPECT_EQ(kritarcPath(), std::nullopt);
  }
}

// A checker over in-memory settings files that counts how often it opens one.
struct fakeFiles {
  std::map<std::string, std::string> files;
  int opens = 0;

  Opener opener() {
    return [this](const std::string& path) -> base::Result<std::unique_ptr<std::istream>> {
      opens++;
      auto it = files.find(path);
      if (it == files.end()) return base::Fail("no such file");
      return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(it->second));
    };
  }
};

// The checker with Krita's check, on every platform.
class InspectTest : public ::testing::Test {
 protected:
  base::ScopedEnv xdg_{"XDG_CONFIG_HOME", "/cfg"};
  // Where this platform looks for the settings file.
  const std::string kritarc_ = kritarcPath().value_or("kritarc");
  fakeFiles fs_;
};

TEST_F(InspectTest, Identities) {
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  struct tc {
    const char* appID;
    bool found;
  };
  const std::vector<tc> cases = {
      {"krita", true},        {"KRITA.EXE", true},   {"Krita.Exe", true}, {"krita.exe", true},
      {"kritarunner", false}, {"krita.exe2", false}, {"", false},         {"gimp", false},
  };
  uint32_t pid = 100;
  for (const tc& c : cases) {
    Checker checker(fs_.opener(), {KritaCheck()});
    std::optional<Finding> f = checker.Inspect(c.appID, pid++);
    EXPECT_EQ(f.has_value(), c.found) << c.appID;
    if (f) {
      EXPECT_EQ(f->AppID, c.appID);
      EXPECT_EQ(f->Verdict, VerdictBlocked);
      EXPECT_FALSE(f->Remedy.empty());
    }
  }
}

TEST_F(InspectTest, SettingsDecide) {
  struct tc {
    const char* name;
    std::optional<std::string> contents;
    bool found;
  };
  const std::vector<tc> cases = {
      {"pointer input on", "useWin8PointerInput = True\n", false},
      {"pointer input off", "useWin8PointerInput=false\n", true},
      // The key counts as missing there, which only Windows' Krita takes badly.
      {"key only after a section", "[x]\nuseWin8PointerInput=false\n",
       kritaMissingKeyVerdict == VerdictBlocked},
      {"no settings file", std::nullopt, false},
  };
  uint32_t pid = 1;
  for (const tc& c : cases) {
    fs_.files.clear();
    if (c.contents) fs_.files[kritarc_] = *c.contents;
    Checker checker(fs_.opener(), {KritaCheck()});
    EXPECT_EQ(checker.Inspect("krita", pid++).has_value(), c.found) << c.name;
  }
}

TEST_F(InspectTest, EachProcessOnce) {
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  Checker checker(fs_.opener(), {KritaCheck()});
  EXPECT_TRUE(checker.Inspect("krita", 7));
  // Fixed meanwhile, but the same process is not read again.
  fs_.files[kritarc_] = "useWin8PointerInput=true\n";
  EXPECT_FALSE(checker.Inspect("krita", 7));
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  EXPECT_FALSE(checker.Inspect("krita", 7));
  EXPECT_EQ(fs_.opens, 1);
  // A new process is inspected again.
  EXPECT_TRUE(checker.Inspect("krita", 8));
  // Process 0 is never remembered.
  EXPECT_TRUE(checker.Inspect("krita", 0));
  EXPECT_TRUE(checker.Inspect("krita", 0));
}

TEST_F(InspectTest, MemoryStartsAfreshAfterMaxProcesses) {
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  Checker checker(fs_.opener(), {KritaCheck()});
  for (uint32_t pid = 1; pid <= maxSeenPIDs; pid++) ASSERT_TRUE(checker.Inspect("krita", pid));
  EXPECT_FALSE(checker.Inspect("krita", 1));
  // The 257th process empties the memory, so the first is inspected again.
  EXPECT_TRUE(checker.Inspect("krita", maxSeenPIDs + 1));
  EXPECT_TRUE(checker.Inspect("krita", 1));
}

TEST_F(InspectTest, SuppressedIsNotRemembered) {
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  Checker checker(fs_.opener(), {KritaCheck()});
  std::vector<std::string> asked;
  bool suppress = true;
  checker.Suppressed = [&](const std::string& id) {
    asked.push_back(id);
    return suppress;
  };
  EXPECT_FALSE(checker.Inspect("Krita", 5));
  EXPECT_EQ(fs_.opens, 0);
  suppress = false;
  EXPECT_TRUE(checker.Inspect("Krita", 5));
  EXPECT_EQ(asked, (std::vector<std::string>{"Krita", "Krita"}));
}

// Krita's check is this platform's only where its setting matters: on
// Linux Krita reads the pen through XInput2 whatever its Windows
// pointer-input setting says, so the setting brings no notice there and the
// file is not even read.
TEST_F(InspectTest, KritaIsCheckedOnlyWhereItsSettingMatters) {
  fs_.files[kritarc_] = "useWin8PointerInput=false\n";
  Checker checker(fs_.opener());
  EXPECT_EQ(checker.Inspect("krita", 1).has_value(), kritaPointerInputApplies);
  EXPECT_EQ(checker.Inspect("krita.exe", 2).has_value(), kritaPointerInputApplies);
  EXPECT_EQ(fs_.opens, kritaPointerInputApplies ? 2 : 0);
}

// Krita's check reads the settings file where this platform keeps it.
TEST(InspectFileTest, ReadsTheRealSettingsFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavrin-appcheck-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
#if defined(_WIN32)
  base::ScopedEnv where("LOCALAPPDATA", dir.string().c_str());
#else
  base::ScopedEnv where("XDG_CONFIG_HOME", dir.string().c_str());
#endif
  Checker checker({}, {KritaCheck()});
  EXPECT_FALSE(checker.Inspect("krita", 1));  // no file
  std::ofstream(dir / "kritarc") << "useWin8PointerInput=false\n";
  EXPECT_TRUE(checker.Inspect("krita", 2));
  std::ofstream(dir / "kritarc") << "[General]\n";
  // The key absent: Krita's default on this platform decides.
  EXPECT_EQ(checker.Inspect("krita", 3).has_value(), kritaMissingKeyVerdict == VerdictBlocked);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrin::appcheck
