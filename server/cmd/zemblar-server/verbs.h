// The maintenance verbs: before any flag is parsed the command line is
// searched for one, and a process that finds one does that one job and ends
// with its exit code instead of starting the application. The program uses
// them to run a step that needs administrator rights in an elevated copy of
// itself; installers and users call them too.
#pragma once

#include <cstdint>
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

// How long the elevated copy that installs the gamepad driver may take.
inline constexpr uint32_t kInstallVigemTimeoutMs = 180000;

// Everything a verb reaches outside through; tests replace each.
struct VerbEnv {
  // The gamepad bus (or its Linux stand-in) is already usable.
  std::function<bool()> gamepadPresent;
  std::function<bool()> isElevated;
  // Starts this program elevated with the arguments and waits for it.
  std::function<base::Result<void>(uint32_t timeoutMs, const std::vector<std::string>& args)> runSelf;
  // Installs the gamepad driver in this (elevated) process.
  std::function<base::Result<void>()> installGamepad;
  // Replaces the content of the parent's error file; it never creates the
  // file nor follows a link in its place.
  std::function<base::Result<void>(const std::filesystem::path&, std::string_view)> writeErrorFile;
};

// The real services.
VerbEnv defaultVerbEnv();

// The first maintenance verb among the arguments after the program name, if
// any.
std::optional<std::string_view> findVerb(std::span<const std::string_view> args);

// Runs the first verb among the arguments; its exit code, or nothing when the
// command line holds no verb and start-up goes on.
std::optional<int> runVerb(std::span<const std::string_view> args, const VerbEnv& env);

// Writes `cause`'s text to the parent's error file; a failure is only logged.
void writeErrFile(const VerbEnv& env, const std::filesystem::path& path, const base::Error& cause);

}  // namespace kavrin
