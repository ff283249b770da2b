// The path of the running program's own executable file, for programs that
// start themselves again or register themselves with the system.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace base {

// The executable this process runs, as the system names it: on Linux the
// target of /proc/self/exe (" (deleted)" appended once the file is gone), on
// Windows the module file of the process. Paths of any length the system
// reports are returned whole. Errors: "readlink /proc/self/exe: <errno text>"
// (with the errno as code) or "GetModuleFileName: <system text>" (with the
// Windows error code).
Result<std::filesystem::path> ExecutablePath();

// The path that starts this program again, for an entry or a command that
// runs it later: ExecutablePath, except that on Linux, once the file was
// replaced or removed while the program runs (a package upgrade puts the new
// build there), the path it was started from, without the " (deleted)".
Result<std::filesystem::path> LaunchPath();

}  // namespace base
