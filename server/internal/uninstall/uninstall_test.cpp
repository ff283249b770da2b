/*
 * Checks which steps Run calls, in which order, and the exit code and log line that come of it.
 * The table test hands Run fake steps that record their names. A second test captures the log
 * while the prompt is refused. Except on Windows, a third joins the real elevation and autostart
 * code to a stub pkexec in a temporary folder.
 */
#include "server/internal/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/internal/autostart/autostart.h"
#include "server/internal/elevation/elevation.h"
#endif

namespace kavrin::uninstall {
namespace {

using ::testing::ElementsAreArray;

// The value only has to be the same in the failing step and in the Declined callback of the
// refusal test.
constexpr int64_t refusedCode = 1223;

TEST(UninstallRunTest, Decisions) {
  struct tc {
    const char* name;
    bool elevated;
    const char* elevateErr;  // null: success
    // What Declined answers. Run asks it only after Elevate has failed, so it has no effect in the
    // other rows.
    bool refused;
    const char* machineErr;
    const char* perUserErr;
    int want;
    // The steps in the order they must run; one that must not run is left out, as "user" is in the
    // refused row.
    std::vector<std::string> calls;
  };
  const tc cases[] = {
      {"elevated ok", true, nullptr, false, nullptr, nullptr, ExitOK, {"machine", "user"}},
      {"elevated machine fails", true, nullptr, false, "gone", nullptr, ExitFailed, {"machine", "user"}},
      {"elevated user fails", true, nullptr, false, nullptr, "busy", ExitFailed, {"machine", "user"}},
      {"asks ok", false, nullptr, false, nullptr, nullptr, ExitOK, {"elevate", "user"}},
      {"refused", false, "cancelled", true, nullptr, nullptr, ExitDeclined, {"elevate"}},
      {"elevated copy fails",
       false,
       "exited with code 1",
       false,
       nullptr,
       nullptr,
       ExitFailed,
       {"elevate", "user"}},
      {"both fail", false, "exited with code 1", false, nullptr, "busy", ExitFailed, {"elevate", "user"}},
  };
  for (const tc& c : cases) {
    std::vector<std::string> calls;
    // Builds a step that records its name before it returns, so a failing step is in the list too.
    auto step = [&](const char* name, const char* err) {
      return [&calls, name, err]() -> base::Result<void> {
        calls.push_back(name);
        if (err != nullptr) return base::Fail(err);
        return base::Ok();
      };
    };
    Steps s{c.elevated, step("elevate", c.elevateErr), [&](const base::Error&) { return c.refused; },
            step("machine", c.machineErr), step("user", c.perUserErr)};
    EXPECT_EQ(uninstall::Run(s), c.want) << c.name;
    EXPECT_THAT(calls, ElementsAreArray(c.calls)) << c.name;
  }
}

TEST(UninstallRunTest, RefusalIsAWarning) {
  base::log::Capture logs;
  Steps s{false, []() -> base::Result<void> { return base::Fail(base::Error("no").WithCode(refusedCode)); },
          [](const base::Error& e) { return base::HasCode(e, refusedCode); },
          [] { return base::Result<void>(); }, [] { return base::Result<void>(); }};
  EXPECT_EQ(uninstall::Run(s), ExitDeclined);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "uninstall: administrator prompt refused; nothing removed"));
}

#ifndef _WIN32
// A refused pkexec prompt: exit code 3 and the start-on-login entry stays.
TEST(UninstallRunTest, RefusedPkexecKeepsTheAutostartEntry) {
  namespace fs = std::filesystem;
  // The process number keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kavrin-uninstall-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 126 is the status pkexec gives when the user dismisses the prompt; the stub returns it without
  // asking.
  std::ofstream(dir / "pkexec") << "#!/bin/sh\nexit 126\n";
  fs::permissions(dir / "pkexec", fs::perms::owner_all);
  auto entry = autostart::newWith((dir / "autostart").string(), "/opt/kavrin/zemblar-server");
  ASSERT_TRUE(entry->Enable());
  bool machineRan = false;
  Steps s{false,
          [&] {
            const std::vector<std::string> args = {"--cleanup-machine"};
            return elevation::runSelfWith(
                {(dir / "pkexec").string(), [] { return base::Result<std::string>("/opt/z"); }}, 180000,
                args);
          },
          [](const base::Error& e) { return base::HasCode(e, elevation::errCancelled); },
          [&]() -> base::Result<void> {
            machineRan = true;
            return base::Ok();
          },
          [&] { return entry->Disable(); }};
  // The last step would really remove the entry, so an entry that is still enabled afterwards
  // shows that Run stopped before it.
  EXPECT_EQ(uninstall::Run(s), ExitDeclined);
  EXPECT_FALSE(machineRan);
  EXPECT_TRUE(entry->IsEnabled());
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kavrin::uninstall
