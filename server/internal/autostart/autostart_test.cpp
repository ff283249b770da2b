#include "server/internal/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include "base/win32_windows.h"
#else
#include <cstdlib>

#include "base/env_testing.h"
#include "base/exepath_testing.h"
#endif

namespace kavrin::autostart {
namespace {

namespace fs = std::filesystem;

TEST(RunValueTest, QuotedPathAndFlag) {
  EXPECT_EQ(runValue("C:\\Program Files\\kavrin\\zemblar-server.exe"),
            "\"C:\\Program Files\\kavrin\\zemblar-server.exe\" --autostart");
}

TEST(ExecArgTest, DesktopEntryQuoting) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"/usr/bin/zemblar-server", "\"/usr/bin/zemblar-server\""},
      {"/opt/my apps/zemblar-server", "\"/opt/my apps/zemblar-server\""},
      // A literal backslash in a quoted argument takes four in the file.
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/$HOME/`x`/\"q\"", "\"/opt/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"\""},
      {"/opt/100%/x", "\"/opt/100%%/x\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  for (const tc& c : cases) EXPECT_EQ(execArg(c.in), c.want) << c.in;
  EXPECT_EQ(execValue("/usr/bin/zemblar-server"), "\"/usr/bin/zemblar-server\" --autostart");
}

TEST(DesktopEntryTest, ContentAndReading) {
  const std::string text = desktopEntry("/opt/kavrin/zemblar-server");
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=kavrin Server\n"
            "Comment=Use a phone or tablet as this computer's touchpad, keyboard, pen tablet and game "
            "controller\n"
            "Exec=\"/opt/kavrin/zemblar-server\" --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(desktopValue(text, "Exec"), "\"/opt/kavrin/zemblar-server\" --autostart");
  EXPECT_EQ(desktopValue(text, "Hidden"), std::nullopt);
  EXPECT_EQ(desktopValue("[Other]\nExec=x\n[Desktop Entry]\r\n# c\nExec = y\r\n", "Exec"), "y");
}

// A private entry location: a folder on Linux, a Run key of its own on
// Windows.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    const std::string tag = std::to_string(rd()) + std::to_string(rd());
#ifdef _WIN32
    location_ = "Software\\kavrin-test\\Run-" + tag;
#else
    location_ = (fs::temp_directory_path() / ("kavrin-autostart-" + tag) / "autostart").string();
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\kavrin-test");
#else
    fs::remove_all(fs::path(location_).parent_path());
#endif
  }
  std::string location_;
};

TEST_F(ManagerTest, EnableDisableAndMovedExecutable) {
#ifdef _WIN32
  const std::string exe = "C:\\Program Files\\kavrin\\zemblar-server.exe";
  const std::string moved = "C:\\Program Files\\kavrin2\\zemblar-server.exe";
  const std::string otherCase = "c:\\program files\\kavrin\\zemblar-server.exe";
#else
  const std::string exe = "/opt/kavrin/zemblar-server";
  const std::string moved = "/opt/kavrin2/zemblar-server";
  const std::string otherCase = "/opt/Kavrin/zemblar-server";
#endif
  auto m = newWith(location_, exe);
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_FALSE(m->IsCurrent());
  ASSERT_TRUE(m->Enable());
  EXPECT_TRUE(m->IsEnabled());
  EXPECT_TRUE(m->IsCurrent());
  EXPECT_TRUE(newWith(location_, moved)->IsEnabled());
  EXPECT_FALSE(newWith(location_, moved)->IsCurrent());
  EXPECT_FALSE(newWith(location_, otherCase)->IsCurrent());
  ASSERT_TRUE(newWith(location_, moved)->Enable());
  EXPECT_TRUE(newWith(location_, moved)->IsCurrent());
  EXPECT_FALSE(m->IsCurrent());
  ASSERT_TRUE(m->Disable());
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_TRUE(m->Disable());  // a missing entry counts as success
}

#ifndef _WIN32
constexpr const char* enableEnv = "KAVRIN_AUTOSTART_ENABLE_IN";

// A copy of this program started by the case below waits for a line on its
// standard input (its parent replaces the copy's file meanwhile), then turns
// the entry on in the folder its parent names, and ends before any test runs.
[[maybe_unused]] const bool startedToEnable = [] {
  const char* folder = std::getenv(enableEnv);
  if (folder == nullptr) return false;
  base::WaitUntilReplaced();
  auto r = newWith(folder, "")->Enable();
  std::_Exit(r ? 0 : 1);
}();

// A package upgrade replaces the program's file while it runs; an entry
// turned on after that starts the program at its path, not the path the
// system reports for the file that is gone ("... (deleted)").
TEST_F(ManagerTest, EntryOfAProgramWhoseFileWasReplacedWhileItRuns) {
  const fs::path dir = fs::path(location_).parent_path();
  fs::create_directories(dir);
  const fs::path copy = dir / "zemblar-server";
  {
    base::ScopedEnv enable(enableEnv, location_.c_str());
    EXPECT_EQ(base::RunReplacedCopy(copy), 0);
  }
  std::ifstream in(fs::path(location_) / "KavrinServer.desktop");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(desktopValue(s.str(), "Exec"), execValue(copy.string()));
  EXPECT_TRUE(newWith(location_, copy.string())->IsCurrent());
}

TEST_F(ManagerTest, EntryOnDiskAndHiddenEntries) {
  auto m = newWith(location_, "/opt/my apps/zemblar-server");
  ASSERT_TRUE(m->Enable());
  const fs::path file = fs::path(location_) / "KavrinServer.desktop";
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), desktopEntry("/opt/my apps/zemblar-server"));
  // A desktop that switched the entry off hides it.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_FALSE(m->IsCurrent());
}
#endif

}  // namespace
}  // namespace kavrin::autostart
