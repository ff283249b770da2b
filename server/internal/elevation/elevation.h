// Package elevation: running this program's own executable again with
// administrator rights, for the few maintenance steps that need them (driver
// installation). On Windows through the UAC prompt (ShellExecuteEx "runas"),
// on Linux through pkexec.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::elevation {

// The Windows code of a refused prompt (ERROR_CANCELLED); on Linux a refused
// or unauthorised pkexec carries it too, so callers recognise a refusal alike.
inline constexpr int64_t errCancelled = 1223;

// One argument in the standard Windows command-line quoting: an empty
// argument becomes "", one holding a blank, a tab or a double quote is
// enclosed in double quotes with each inner quote escaped by a backslash and
// the backslashes before an inner quote or the closing quote doubled; any
// other argument is unchanged.
std::string quoteArg(std::string_view arg);
// The quoted arguments joined with single blanks.
std::string joinArgs(std::span<const std::string> args);

// Starts this program's executable elevated with `args`, waits for it up to
// `timeoutMs` and reads its exit code: no error when it exits with 0;
// otherwise "get executable: %w", "ShellExecuteEx: %w" (Linux: "pkexec: %w"),
// "elevated process timed out", "get exit code: %w" or "elevated process
// exited with code %d".
base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args);

// ---- Linux ----

// pkexec exits with these when the prompt was dismissed or the user is not
// authorised.
inline constexpr int pkexecDismissed = 126;
inline constexpr int pkexecNotAuthorised = 127;

// What RunSelf uses on Linux, replaceable in tests.
struct linuxRunner {
  std::string pkexec = "pkexec";
  // This program's executable.
  std::function<base::Result<std::string>()> executable;
};

// pkexec's argument vector: pkexec, the executable, then the arguments.
std::vector<std::string> pkexecArgv(const std::string& pkexec, const std::string& exe,
                                    std::span<const std::string> args);

base::Result<void> runSelfWith(const linuxRunner& runner, uint32_t timeoutMs,
                               std::span<const std::string> args);

}  // namespace kavrin::elevation
