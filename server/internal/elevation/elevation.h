// Package elevation: running this program's own executable again with
// administrator rights, for the few maintenance steps that need them (driver
// packages, firewall rules, removing them). On Windows through the UAC prompt
// (ShellExecuteEx "runas"), on Linux through pkexec. Also the error file that
// an elevated copy hands its failure back through, and the plain runs of
// system tools (pnputil, netsh, udevadm, ufw) that those steps make.
//
// Nothing here keeps state between calls, except that on Linux a copy that
// outlived its time limit is collected by a later RunSelf; all of it is safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace kavrin::elevation {

// The Windows code of a refused prompt (ERROR_CANCELLED); on Linux a
// dismissed pkexec prompt carries it too, so callers recognise a refusal alike.
inline constexpr int64_t errCancelled = 1223;
// A user who may not become administrator, or no one to ask (Linux: pkexec
// found no authentication agent); the Windows code of ERROR_ACCESS_DENIED.
inline constexpr int64_t errNotAuthorised = 5;

// One argument in the standard Windows command-line quoting: an empty
// argument becomes "", one holding a blank, a tab or a double quote is
// enclosed in double quotes with each inner quote escaped by a backslash and
// the backslashes before an inner quote or the closing quote doubled; any
// other argument is unchanged.
std::string escapeArg(std::string_view s);
// The escaped arguments joined with single blanks.
std::string composeArgs(std::span<const std::string> args);

// Starts this program's executable elevated with `args`, waits for it up to
// `timeoutMs` (on Linux counted from the administrator prompt's answer) and
// reads its exit code: no error when it exits with 0;
// otherwise "get executable: %w", "ShellExecuteEx: %w" (Linux: "pkexec: %w"),
// "elevated process timed out" (the copy keeps running), "get exit code: %w"
// or "elevated process exited with code %d". A refused prompt carries
// errCancelled.
base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args);

// Whether this process already has administrator rights (Windows: the
// token's elevation flag; Linux: effective user root).
bool IsElevated();

// ---- The elevated copy's error file ----
//
// The parent makes the file, so that its name cannot be guessed and nobody
// else can have made it first; the copy only writes into it.

// A new empty file "<prefix><16 random hexadecimal digits>.txt" in `dir`,
// made exclusively (an existing file or link of that name is never reused)
// and readable by its owner only.
base::Result<std::filesystem::path> CreateErrorFile(const std::filesystem::path& dir,
                                                    std::string_view prefix);
// The text that the copy left in the file (empty when none or unreadable).
std::string ReadErrorFile(const std::filesystem::path& path);
// The copy's side: replaces the content of `path` with `text`. The file must
// already exist as a regular file owned by the user who started the elevated
// copy (Linux); a link in its place is not followed. Fails otherwise, writing
// nothing.
base::Result<void> WriteErrorFile(const std::filesystem::path& path, std::string_view text);

// 16 hexadecimal digits from the system's random source.
std::string randomHex();

// ---- System tools ----

struct ToolResult {
  // The exit code; 0 is success.
  int exitCode = 0;
  // Standard output and standard error together, as they came.
  std::string output;
};

// Runs a tool (found on PATH on Linux; on Windows a system tool or a full
// path) without a window and waits for it. Fails only when it cannot be
// started or waited for; a tool that ran gives its exit code.
base::Result<ToolResult> RunTool(std::span<const std::string> argv);

// "exit status N": the text of a tool that ran and failed.
std::string exitStatusText(int code);

#if !defined(_WIN32)
// RunTool with a time limit on `clock`: a tool still running when it passes
// is killed with everything it started, and the run fails with
// "<tool>: no answer within N s".
base::Result<ToolResult> RunToolWithin(std::span<const std::string> argv, base::Duration limit,
                                       base::Clock& clock = base::Clock::Real());
#endif

#if !defined(_WIN32)
// ---- Linux ----

// pkexec exits with these when the prompt was dismissed or the user is not
// authorised.
inline constexpr int pkexecDismissed = 126;
inline constexpr int pkexecNotAuthorised = 127;

// How long the administrator prompt may stay open before RunSelf gives up
// (its own time limit counts from the answer), and how often it looks.
inline constexpr base::Duration promptLimit = std::chrono::minutes(10);
inline constexpr base::Duration promptPoll = std::chrono::milliseconds(100);

// What RunSelf uses on Linux, replaceable in tests.
struct linuxRunner {
  // Found on PATH.
  std::string pkexec = "pkexec";
  // This program's executable, as an absolute path.
  std::function<base::Result<std::string>()> executable;
  // The clock of the time limits; null: the real one.
  base::Clock* clock = nullptr;
};

// pkexec's argument vector: pkexec, the executable, then the arguments.
// Nothing the elevated verbs need comes from the environment, which pkexec
// clears: all of it is on the command line.
std::vector<std::string> pkexecArgv(const std::string& pkexec, const std::string& exe,
                                    std::span<const std::string> args);

base::Result<void> runSelfWith(const linuxRunner& runner, uint32_t timeoutMs,
                               std::span<const std::string> args);

// For a process that lives for one job (the maintenance verbs): SIGINT,
// SIGTERM and SIGHUP, at their default of ending it, also reach the pkexec
// that RunSelf is waiting on, so that no prompt is left behind (a signal
// that was ignored when the process started stays ignored). The pkexec
// of a copy that already runs as root cannot be reached from here.
void EndPromptOnStop();

// WriteErrorFile with the owning user given.
base::Result<void> writeErrorFileAs(const std::filesystem::path& path, std::string_view text, uid_t owner);

// The user who started this process: the one pkexec names when it ran us
// as root, else the real user.
uid_t invokingUser();

// The root that the system's files and device nodes are under: "/", or, for
// the tests of the real program, KAVRIN_SYSTEM_ROOT when that names an
// absolute folder (pkexec and sudo clear it from an elevated copy's
// environment).
std::filesystem::path systemRoot();

// The user a process acts for: the real user when it is not root; for a
// process that runs as root, the user that pkexec (PKEXEC_UID) or sudo
// (SUDO_UID) names. Nothing when root itself started it.
std::optional<uid_t> askingUser();

// Runs `step` with the rights and folders of `uid` (effective user and
// groups, HOME set to that user's home and XDG_CONFIG_HOME unset, so that
// the settings folder and the autostart folder are theirs), and restores
// this process's afterwards. The process must be root, or already that
// user (then `step` just runs). For the single-threaded verb processes.
base::Result<void> asUser(uid_t uid, const std::function<void()>& step);
#endif

}  // namespace kavrin::elevation
