// The hand-off: the drivers' question, the script beside the installer, and
// its start.
#include <string>

#include "base/exepath.h"
#include "base/log.h"
#include "server/internal/drvinstall/drvinstall.h"
#include "server/internal/update/platform.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace log = base::log;

driverChoice skipDrivers(const Manifest& m, const VersionReaders& readers) {
  if (m.Drivers.empty()) return {true, "the manifest names no driver versions"};
  // A build without driver files cannot tell what is installed, so it says
  // so rather than claim a match it never saw.
  bool noDriverFiles = false;
  for (const auto& [name, shipped] : m.Drivers) {
    auto reader = readers.find(name);
    if (reader == readers.end() || !reader->second) {
      log::Warn("update: manifest names a driver this build does not know", {{"driver", name}});
      continue;
    }
    auto installed = reader->second();
    if (!installed) {
      // The install goes on with the drivers as they are.
      log::Warn("update: could not read the installed driver version",
                {{"driver", name}, {"error", installed.error()}});
      noDriverFiles = noDriverFiles || base::Is(installed.error(), drvinstall::ErrNoDriverFiles);
      continue;
    }
    // A driver that is not installed stays so: the user installs it on
    // request, and an update is no reason to ask for administrator rights.
    if (installed->empty()) continue;
    if (drvinstall::Differs(*installed, shipped)) {
      return {false, fmt::format("{} is {} and the release ships {}", name, *installed, shipped)};
    }
  }
  if (noDriverFiles) return {true, "this build carries no driver files; the driver step is skipped"};
  return {true, "the installed driver versions already match the release"};
}

base::Result<void> apply(const std::filesystem::path& installer, const Manifest& m, const applyEnv& env) {
  const driverChoice drivers = skipDrivers(m, env.readers);
  log::Info(drivers.skip ? "update: leaving the kernel drivers alone"
                         : "update: the drivers have changed, so this install needs administrator rights",
            {{"reason", drivers.reason}, {"version", m.Version}});

  auto exe = env.executable ? env.executable() : base::LaunchPath();
  if (!exe) return base::Fail(base::Wrap("locate this executable", exe.error()));
  auto self = env.self ? env.self() : selfIdentity();
  if (!self) return base::Fail(base::Wrap("identify this process", self.error()));
  auto text = updateScript(*self, installer, *exe, drivers.skip, env.wait);
  if (!text) return base::Fail(base::Wrap("write update script", text.error()));
  if (auto r = makeRunnable(installer); !r) return base::Fail(base::Wrap("prepare installer", r.error()));
  const std::filesystem::path script = installer.parent_path() / scriptName;
  if (auto r = writeScript(script, *text); !r)
    return base::Fail(base::Wrap("write update script", r.error()));
  auto started = env.start ? env.start(script) : startScript(script);
  if (!started) return base::Fail(base::Wrap("start update script", started.error()));
  log::Info("update: installer handed off, quitting so it can replace this build",
            {{"script", script.string()}, {"installer", installer.string()}, {"version", m.Version}});
  return base::Ok();
}

}  // namespace kavrin::update
