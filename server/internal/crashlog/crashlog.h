// Package crashlog: "crash.log" in the settings folder. Each start appends a
// banner line; a fatal crash (a fatal signal or std::terminate on Linux, an
// unhandled exception on Windows) appends its description and the stack of
// every thread, written to standard error as well. The crash writer uses
// only what is safe inside a signal handler.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace kavrin::crashlog {

// The size at which "crash.log" is emptied at start.
inline constexpr int64_t maxSize = 1'048'576;

// Prepares "crash.log" in `dir` (trimmed at maxSize, banner appended) and
// directs crash reports to it. `version` is the banner's version text.
base::Result<void> Init(const std::string& dir, const std::string& version);

// "\n=== kavrin-server <version> started <time> (<toolchain> <os>/<arch>, pid <pid>) ===\n".
std::string Banner(const std::string& version, base::WallTime start, int64_t pid);
// The banner's version text: the program's version and, when known, the
// toolkit's revision.
std::string VersionText(const std::string& version, const std::string& ruvoCommit);

// The platform's half of Init: keeps its own handle of `path` for crash
// reports and installs the handlers.
base::Result<void> installHandlers(const std::string& path);

#ifdef _WIN32
// For tests: the report of a failure that did not happen; the process goes on.
// `context` (a CONTEXT) is where the failing thread's stack is walked from;
// null means the caller's own.
void writeReportForTest(const char* description, const void* context = nullptr);
#endif

}  // namespace kavrin::crashlog
