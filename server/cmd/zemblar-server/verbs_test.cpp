#include "server/cmd/zemblar-server/verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/elevation/elevation.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// Records what the verb asked of the system; nothing real is touched.
struct fakeSystem {
  bool present = false;
  bool elevated = true;
  std::optional<base::Error> installErr;
  std::optional<base::Error> runSelfErr;
  int installs = 0;
  std::vector<std::vector<std::string>> runs;
  std::vector<uint32_t> timeouts;
  std::vector<std::pair<fs::path, std::string>> written;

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
    e.writeErrorFile = [this](const fs::path& p, std::string_view text) -> base::Result<void> {
      written.emplace_back(p, std::string(text));
      return base::Ok();
    };
    return e;
  }
};

std::optional<int> runArgs(std::vector<std::string_view> args, const VerbEnv& env) {
  return runVerb(args, env);
}

TEST(VerbsTest, NoVerbLetsStartUpGoOn) {
  fakeSystem sys;
  for (auto args : std::vector<std::vector<std::string_view>>{{},
                                                              {"-v"},
                                                              {"-autostart", "-no-such-flag"},
                                                              {"--install-vigem-driver=x"},
                                                              {"--INSTALL-VIGEM-DRIVER"}}) {
    EXPECT_FALSE(findVerb(args));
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
    EXPECT_EQ(runArgs(args, sys.env()), 0);
    EXPECT_EQ(sys.installs, 1);
  }
}

TEST(VerbsTest, InstallVigemOutcomes) {
  struct Case {
    const char* name;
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
    ASSERT_EQ(int(sys.runs.size()), c.runs);
    if (c.runs) {
      // The elevated copy gets the same verb and the same error file.
      EXPECT_EQ(sys.runs[0], (std::vector<std::string>{"--install-vigem-driver", "/tmp/vigem-err-x.txt"}));
      EXPECT_EQ(sys.timeouts[0], 180000u);
    }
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
  const fs::path dir = fs::temp_directory_path() / ("kavrin-verbs-" + elevation::randomHex());
  ASSERT_TRUE(fs::create_directory(dir, ec)) << ec.message();
  auto file = elevation::CreateErrorFile(dir, "vigem-err-");
  ASSERT_TRUE(file) << file.error().message();
  { std::ofstream(*file) << "old text that must go"; }

  fakeSystem sys;
  sys.installErr = base::Error("vigem: install udev rule: permission denied");
  VerbEnv env = sys.env();
  env.writeErrorFile = elevation::WriteErrorFile;
  const std::string path = file->string();
  EXPECT_EQ(runArgs({"--install-vigem-driver", path}, env), 1);
  EXPECT_EQ(elevation::ReadErrorFile(*file), "vigem: install udev rule: permission denied");

  // Missing file: still exit 1, nothing made.
  const std::string missing = (dir / "not-made.txt").string();
  EXPECT_EQ(runArgs({"--install-vigem-driver", missing}, env), 1);
  EXPECT_FALSE(fs::exists(missing));

  // Success leaves the file as it was.
  sys.installErr.reset();
  EXPECT_EQ(runArgs({"--install-vigem-driver", path}, env), 0);
  EXPECT_EQ(elevation::ReadErrorFile(*file), "vigem: install udev rule: permission denied");
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavrin
