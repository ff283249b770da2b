// The maintenance verbs: finding one on the command line and running it.
#include "server/cmd/zemblar-server/verbs.h"

#include <array>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/autostart/autostart.h"
#include "server/internal/config/config.h"
#include "server/internal/drvinstall/drvinstall.h"
#include "server/internal/elevation/elevation.h"
#include "server/internal/filelog/filelog.h"
#include "server/internal/firewall/firewall.h"
#include "server/internal/provision/provision.h"
#include "server/internal/uninstall/uninstall.h"
#include "server/internal/vigem/vigem.h"
#include "server/internal/vmulti/vmulti.h"

namespace kavrin {
namespace {

namespace log = base::log;

// Turns a maintenance argument into one job and an exit code, 0 for success and 1 for failure in
// the handlers here. findVerb only recognises a verb, while runVerb dispatches it and hands its
// handler the arguments that follow. The handlers touch the system only through VerbEnv, and work
// needing administrator rights goes on in an elevated copy started with a verb of its own, which
// comes back through the same dispatch. A new verb has to be added both to this list and to the
// chain in runVerb: listed only here, it would be found but never run.
constexpr std::array<std::string_view, 6> kVerbs = {kInstallVigemVerb, kProvisionVerb,  kAddFirewallRulesVerb,
                                                    kCleanupVerb,      kCleanupAllVerb, kCleanupMachineVerb};

// Takes whatever stands at that position, even another option, and gives nothing when the command
// line is too short.
std::optional<std::filesystem::path> argAt(std::span<const std::string_view> rest, size_t i) {
  if (i >= rest.size()) return std::nullopt;
  return std::filesystem::path(std::string(rest[i]));
}

int installVigem(std::span<const std::string_view> rest, const VerbEnv& env) {
  const auto errFile = argAt(rest, 0);
  // Asked before the rights are, so a repeated call with the driver in place brings up no prompt.
  if (env.gamepadPresent()) {
    log::Info("vigem: already installed, nothing to do");
    return 0;
  }
  if (!env.isElevated()) {
    log::Info("vigem: asking for administrator rights to install the gamepad driver");
    std::vector<std::string> args{std::string(kInstallVigemVerb)};
    // The copy comes back into this same function, now elevated, and goes on to installGamepad.
    // Passing the path on lets it write its own reason into the caller's file.
    if (errFile) args.push_back(errFile->string());
    auto r = env.runSelf(kInstallVigemTimeoutMs, args);
    if (!r) {
      log::Error("vigem install: elevation failed", {{"error", r.error()}});
      if (errFile) writeErrFile(env, *errFile, r.error());
      return 1;
    }
    return 0;
  }
  auto r = env.installGamepad();
  if (!r) {
    log::Error("vigem install failed", {{"error", r.error()}});
    if (errFile) writeErrFile(env, *errFile, r.error());
    return 1;
  }
  return 0;
}

// Describes the work to provision::Run as pairs of functions: whether a step is needed, then how
// to do it. The closures hold env by reference and are used only while this call lasts.
base::Result<void> runProvision(const provision::Request& req, const VerbEnv& env) {
  provision::Steps s;
  s.Request = req;
  s.Elevated = env.isElevated();
  s.Elevate = [&env](const provision::Request& reduced) {
    // The copy gets the arguments of the request handed in here, not those of the original one,
    // and runs the same verb with them.
    std::vector<std::string> args{std::string(kProvisionVerb)};
    for (auto& a : reduced.Args()) args.push_back(a);
    return env.runSelf(kProvisionTimeoutMs, args);
  };
  s.Pen = {[&env] { return !env.penPresent(); }, [&env, dir = req.VmultiDir] { return env.installPen(dir); }};
  s.Gamepad = {[&env] { return !env.gamepadPresent(); }, [&env] { return env.installGamepad(); }};
  const int port = req.FirewallPort;
  s.Firewall = {[&env, port] { return env.firewallMissing(port); },
                [&env, port] { return env.addFirewallRules(port); }};
  auto r = provision::Run(s);
  if (!r) log::Error("provision failed", {{"error", r.error()}});
  return r;
}

int provisionVerb(std::span<const std::string_view> rest, const VerbEnv& env) {
  const std::vector<std::string> args(rest.begin(), rest.end());
  auto req = provision::Parse(args);
  if (!req) {
    log::Error("provision: bad arguments", {{"error", req.error()}});
    return 1;
  }
  return runProvision(*req, env) ? 0 : 1;
}

int addFirewallRules(std::span<const std::string_view> rest, const VerbEnv& env) {
  // The port comes first and the error file second, so an error file can only be given together
  // with a port. In installVigem it is the first argument.
  const auto errFile = argAt(rest, 1);
  int port = kDefaultFirewallVerbPort;
  if (!rest.empty()) {
    auto p = parsePort(rest[0]);
    if (!p) {
      // Refused before anything is asked of the system.
      base::Error err(fmt::format("add firewall rules: {} is not a port", base::Quote(rest[0])));
      log::Error("firewall rules failed", {{"error", err}, {"port", std::string(rest[0])}});
      if (errFile) writeErrFile(env, *errFile, err);
      return 1;
    }
    port = *p;
  }
  // Said either way, so that a caller at a prompt does not take silence for
  // work done.
  const std::string firewallName = env.firewallInUse();
  if (firewallName.empty()) {
    log::Info("no firewall is active; nothing to do", {{"port", port}});
    return 0;
  }
  // There is no test for administrator rights here as in installVigem, because grantFirewall
  // starts an elevated copy itself when one is needed.
  auto r = env.grantFirewall(port);
  if (!r) {
    log::Error("firewall rules failed", {{"error", r.error()}, {"port", port}});
    if (errFile) writeErrFile(env, *errFile, r.error());
    return 1;
  }
  log::Info("firewall rules in place: devices can reach this computer",
            {{"firewall", firewallName}, {"port", port}});
  return 0;
}

// Each step runs whatever became of the one before, and the failures are joined at the end, so one
// stubborn driver does not keep the other installed. The firewall step returns nothing and so
// cannot change the result.
base::Result<void> cleanupMachine(const VerbEnv& env) {
  log::Info("cleanup: removing firewall rules");
  env.removeFirewallRules();
  std::vector<base::Error> errs;
  if (auto r = env.uninstallGamepad(); !r) {
    log::Error("cleanup: gamepad driver", {{"error", r.error()}});
    errs.push_back(r.error());
  }
  if (auto r = env.uninstallPen(); !r) {
    log::Error("cleanup: pen driver", {{"error", r.error()}});
    errs.push_back(r.error());
  }
  return base::Join(errs);
}

base::Result<void> cleanupPerUserSteps(bool all, const VerbEnv& env) {
  std::vector<base::Error> errs;
  log::Info("cleanup: removing the Start on Login entry");
  if (auto r = env.disableAutoStart(); !r) {
    log::Error("cleanup: Start on Login entry", {{"error", r.error()}});
    errs.push_back(r.error());
  }
  // The settings folder goes only on request, and only once its path is known; a failed lookup is
  // recorded as an error and nothing is deleted.
  if (all) {
    auto dir = env.configDir();
    if (!dir) {
      log::Error("cleanup: settings folder", {{"path", ""}, {"error", dir.error()}});
      errs.push_back(dir.error());
    } else if (auto r = env.removeAll(*dir); !r) {
      log::Error("cleanup: settings folder", {{"path", *dir}, {"error", r.error()}});
      errs.push_back(r.error());
    } else {
      log::Info("cleanup: removed the settings folder", {{"path", *dir}});
    }
  }
  return base::Join(errs);
}

// Root's own folders are never touched for a user.
base::Result<void> cleanupPerUser(bool all, const VerbEnv& env) {
  // Filled in by the step, so it means something only when the step ran. The two early returns
  // below cover a failure to switch to the user and a step that was not run, and that last case
  // counts as success.
  base::Result<void> result;
  auto ran = env.forAskingUser([&] { result = cleanupPerUserSteps(all, env); });
  if (!ran) {
    log::Error("cleanup: Start on Login entry", {{"error", ran.error()}});
    return base::Fail(ran.error());
  }
  if (!*ran) {
    log::Info("cleanup: run by root for no user; the Start on Login entry and the settings folder are left");
    return base::Ok();
  }
  return result;
}

// Splits the cleanup in two: the machine part needs rights and can go to a copy run with
// --cleanup-machine, while the per-user part is in no elevated verb and so stays with this
// process.
int runCleanup(bool all, const VerbEnv& env) {
  uninstall::Steps s;
  s.Elevated = env.isElevated();
  s.Elevate = [&env] {
    log::Info("cleanup: asking for administrator rights to remove the drivers and the firewall rules");
    return env.runSelf(kCleanupMachineTimeoutMs, {std::string(kCleanupMachineVerb)});
  };
  // Tells a prompt the user turned down from a real failure, by the error's code rather than its
  // text.
  s.Declined = [](const base::Error& e) { return base::HasCode(e, elevation::errCancelled); };
  s.Machine = [&env] { return cleanupMachine(env); };
  s.PerUser = [&env, all] { return cleanupPerUser(all, env); };
  return uninstall::Run(s);
}

// Refuses instead of asking for rights. This is the verb the elevated copy is started with, so
// asking again here could start one copy after another.
int cleanupMachineVerb(const VerbEnv& env) {
  if (!env.isElevated()) {
    log::Error("cleanup: --cleanup-machine needs administrator rights");
    return 1;
  }
  return cleanupMachine(env) ? 0 : 1;
}

base::Result<void> removeAllOf(const std::string& path) {
  std::error_code ec;
  // The form with an error code does not throw, and a path that does not exist is no error to it,
  // so a repeated cleanup succeeds.
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", path, ec.message()));
  return base::Ok();
}

}  // namespace

// Fills every member. A member added to VerbEnv must be set here too, since calling an empty
// std::function throws.
VerbEnv defaultVerbEnv() {
  VerbEnv env;
  env.gamepadPresent = [] { return drvinstall::InstalledFor(vigem::pkg()); };
  env.isElevated = elevation::IsElevated;
  env.runSelf = [](uint32_t timeoutMs, const std::vector<std::string>& args) {
    return elevation::RunSelf(timeoutMs, args);
  };
  env.installGamepad = vigem::Install;
  env.writeErrorFile = elevation::WriteErrorFile;
  env.penPresent = [] { return drvinstall::InstalledFor(vmulti::pkg()); };
  env.installPen = [](const std::string& dir) { return drvinstall::Install(vmulti::pkg(), dir); };
  env.firewallMissing = firewall::Missing;
  env.addFirewallRules = firewall::AddRules;
  env.firewallInUse = firewall::InUse;
  env.grantFirewall = firewall::Grant;
  env.removeFirewallRules = firewall::RemoveRules;
  env.uninstallGamepad = [] { return drvinstall::Uninstall(vigem::pkg()); };
  env.uninstallPen = [] { return drvinstall::Uninstall(vmulti::pkg()); };
  env.disableAutoStart = [] { return autostart::New()->Disable(); };
  env.configDir = config::ConfigDir;
  env.removeAll = removeAllOf;
  env.forAskingUser = forAskingUser;
  return env;
}

void initVerbLog(const VerbEnv& env) {
  // The starting value is the reason logged when the step is not run at all. When it runs, the
  // folder or its lookup error replaces it, so a single check at the end covers each case.
  base::Result<std::string> dir = base::Fail("run by root for no user");
  auto ran = env.forAskingUser([&] {
    dir = env.configDir();
    if (!dir) return;
    // Opened as the user, so that the file is theirs.
    if (auto r = filelog::Init(*dir, log::Level::kInfo); !r) {
      log::Warn("logging to file disabled", {{"error", r.error()}});
    }
  });
  if (!ran) dir = base::Fail(ran.error());
  if (!dir) log::Warn("logging to file disabled: no config dir", {{"error", dir.error()}});
}

// The order on the command line decides, not the order of kVerbs: with "--cleanup --provision" the
// result is --cleanup. The view returned points at the constant, so it stays valid after the
// arguments are gone.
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
    // Everything after the verb belongs to it, and what stands before it is ignored. For a verb in
    // last place this is an empty span, which the handlers accept.
    const auto rest = args.subspan(i + 1);
    if (args[i] == kInstallVigemVerb) return installVigem(rest, env);
    if (args[i] == kProvisionVerb) return provisionVerb(rest, env);
    if (args[i] == kAddFirewallRulesVerb) return addFirewallRules(rest, env);
    if (args[i] == kCleanupVerb) return runCleanup(false, env);
    if (args[i] == kCleanupAllVerb) return runCleanup(true, env);
    if (args[i] == kCleanupMachineVerb) return cleanupMachineVerb(env);
  }
  return std::nullopt;
}

void writeErrFile(const VerbEnv& env, const std::filesystem::path& path, const base::Error& cause) {
  auto r = env.writeErrorFile(path, cause.message());
  if (!r) {
    log::Error("could not report the failure to the parent process",
               {{"path", path.string()}, {"error", r.error()}, {"cause", cause}});
  }
}

std::optional<int> parsePort(std::string_view text) {
  // Digits only: no sign, blank or base prefix.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int v = 0;
  // Five digits give at most 99999, which fits an int, so the conversion cannot fail and its
  // result needs no check. "70000" gets this far and is turned down by the range below, while
  // "00080" is accepted as 80.
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace kavrin
