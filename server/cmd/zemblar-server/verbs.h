// The maintenance verbs: before any flag is parsed the command line is
// searched for one, and a process that finds one does that one job and ends
// with its exit code instead of starting the application. The program uses
// them to run a step that needs administrator rights in an elevated copy of
// itself; installers and users call them too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin {

inline constexpr std::string_view kInstallVigemVerb = "--install-vigem-driver";
inline constexpr std::string_view kProvisionVerb = "--provision";
inline constexpr std::string_view kAddFirewallRulesVerb = "--add-firewall-rules";
inline constexpr std::string_view kCleanupVerb = "--cleanup";
inline constexpr std::string_view kCleanupAllVerb = "--cleanup-all";
inline constexpr std::string_view kCleanupMachineVerb = "--cleanup-machine";

// How long each elevated copy may take.
inline constexpr uint32_t kInstallVigemTimeoutMs = 180000;
inline constexpr uint32_t kProvisionTimeoutMs = 390000;
inline constexpr uint32_t kCleanupMachineTimeoutMs = 180000;

// The port of "--add-firewall-rules" when none is given. Not the server's
// default port: the program itself always passes its configured one.
inline constexpr int kDefaultFirewallVerbPort = 44444;

// Everything a verb reaches outside through; tests replace each.
struct VerbEnv {
  // The gamepad bus (or its Linux stand-in) already serves the user who
  // asked for this run.
  std::function<bool()> gamepadPresent;
  std::function<bool()> isElevated;
  // Starts this program elevated with the arguments and waits for it.
  std::function<base::Result<void>(uint32_t timeoutMs, const std::vector<std::string>& args)> runSelf;
  // Installs the gamepad driver in this (elevated) process.
  std::function<base::Result<void>()> installGamepad;
  // Replaces the content of the parent's error file; it never creates the
  // file nor follows a link in its place.
  std::function<base::Result<void>(const std::filesystem::path&, std::string_view)> writeErrorFile;

  // The pen-tablet device already serves the user who asked.
  std::function<bool()> penPresent;
  // Installs the pen-tablet driver from its package folder (elevated).
  std::function<base::Result<void>(const std::string& dir)> installPen;
  // Some firewall rule for the port is missing or wrong.
  std::function<bool(int port)> firewallMissing;
  // Writes the rules in this (elevated) process.
  std::function<base::Result<void>(int port)> addFirewallRules;
  // The firewall in use; empty when none is active.
  std::function<std::string()> firewallInUse;
  // Makes the rules right, through an elevated copy when needed.
  std::function<base::Result<void>(int port)> grantFirewall;
  // Removes both rules; failures are logged there.
  std::function<void()> removeFirewallRules;
  std::function<base::Result<void>()> uninstallGamepad;
  std::function<base::Result<void>()> uninstallPen;
  // Removes this user's start-on-login entry.
  std::function<base::Result<void>()> disableAutoStart;
  // The settings folder, as the configuration store finds it.
  std::function<base::Result<std::string>()> configDir;
  // Removes a folder with everything in it.
  std::function<base::Result<void>(const std::string& path)> removeAll;
  // Runs a per-user step (the start-on-login entry, the settings folder, the
  // log) for the user who asked: a process that pkexec or sudo runs as root
  // takes that user's rights and folders for it. False, with the step not
  // run, when root runs the verb for itself.
  std::function<base::Result<bool>(const std::function<void()>& step)> forAskingUser;
};

// The real services.
VerbEnv defaultVerbEnv();

// The first maintenance verb among the arguments after the program name, if
// any.
std::optional<std::string_view> findVerb(std::span<const std::string_view> args);

// Runs the first verb among the arguments; its exit code, or nothing when the
// command line holds no verb and start-up goes on.
std::optional<int> runVerb(std::span<const std::string_view> args, const VerbEnv& env);

// Starts the file log of a verb process in the settings folder of the user
// who asked; without one, or without that folder, records go to standard
// error only.
void initVerbLog(const VerbEnv& env);

// The platform's forAskingUser.
base::Result<bool> forAskingUser(const std::function<void()>& step);

// Writes `cause`'s text to the parent's error file; a failure is only logged.
void writeErrFile(const VerbEnv& env, const std::filesystem::path& path, const base::Error& cause);

// A port argument: a decimal number from 1 to 65535, nothing else.
std::optional<int> parsePort(std::string_view text);

// Binds standard output and error to the console of the process that started
// this one, when it has one (Windows), for a verb or the usage; a stream that
// already writes somewhere (redirected to a file or a pipe) stays as it is.
// On every platform the requests that stop the program (Ctrl+C, the console
// or terminal closing, a stop) then end the process at once, as they end any
// console program, instead of being held for a server that never runs.
void attachConsole();

// Where the usage goes after attachConsole: standard error, or, when that has
// no file even then (a windowed program started from a console, under a
// runtime that cannot reopen it), the attached console itself.
FILE* errorStream();

}  // namespace kavrin
