#include "server/cmd/zemblar-server/verbs.h"

#include <array>

#include "base/log.h"
#include "server/internal/elevation/elevation.h"
#include "server/internal/vigem/vigem.h"

namespace kavrin {
namespace {

// The verbs this program knows; the others join here.
constexpr std::array<std::string_view, 1> kVerbs = {kInstallVigemVerb};

int installVigem(std::span<const std::string_view> rest, const VerbEnv& env) {
  std::optional<std::filesystem::path> errFile;
  if (!rest.empty()) errFile = std::filesystem::path(std::string(rest.front()));

  if (env.gamepadPresent()) {
    base::log::Info("vigem: already installed, nothing to do");
    return 0;
  }
  if (!env.isElevated()) {
    base::log::Info("vigem: asking for administrator rights to install the gamepad driver");
    std::vector<std::string> args{std::string(kInstallVigemVerb)};
    if (errFile) args.push_back(errFile->string());
    auto r = env.runSelf(kInstallVigemTimeoutMs, args);
    if (!r) {
      base::log::Error("vigem install: elevation failed", {{"error", r.error()}});
      if (errFile) writeErrFile(env, *errFile, r.error());
      return 1;
    }
    return 0;
  }
  auto r = env.installGamepad();
  if (!r) {
    base::log::Error("vigem install failed", {{"error", r.error()}});
    if (errFile) writeErrFile(env, *errFile, r.error());
    return 1;
  }
  return 0;
}

}  // namespace

VerbEnv defaultVerbEnv() {
  VerbEnv env;
  env.gamepadPresent = vigem::BusPresent;
  env.isElevated = elevation::IsElevated;
  env.runSelf = [](uint32_t timeoutMs, const std::vector<std::string>& args) {
    return elevation::RunSelf(timeoutMs, args);
  };
  env.installGamepad = vigem::Install;
  env.writeErrorFile = elevation::WriteErrorFile;
  return env;
}

std::optional<std::string_view> findVerb(std::span<const std::string_view> args) {
  for (auto a : args) {
    for (auto v : kVerbs) {
      if (a == v) return v;
    }
  }
  return std::nullopt;
}

std::optional<int> runVerb(std::span<const std::string_view> args, const VerbEnv& env) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kInstallVigemVerb) return installVigem(args.subspan(i + 1), env);
  }
  return std::nullopt;
}

void writeErrFile(const VerbEnv& env, const std::filesystem::path& path, const base::Error& cause) {
  auto r = env.writeErrorFile(path, cause.message());
  if (!r) {
    base::log::Error("could not report the failure to the parent process",
                     {{"path", path.string()}, {"error", r.error()}, {"cause", cause}});
  }
}

}  // namespace kavrin
