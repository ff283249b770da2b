// Errors from Windows calls, for the Windows files of every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's text for a Win32 or Winsock error code ("Access is denied."),
// in English where the system has it, else in its own language; for a
// socket error the system has no text for, Windows' usual text; otherwise
// "Windows error <code>".
std::string WinErrorText(uint32_t code);

// "<what>: <system text>" carrying `code`. Where the code has a POSIX
// counterpart (WSAEADDRINUSE and EADDRINUSE, ERROR_FILE_NOT_FOUND and
// ENOENT, ...), the error carries that code too, so that portable callers'
// HasCode(err, EADDRINUSE) holds on both platforms.
Error FromWinError(std::string_view what, uint32_t code);

}  // namespace base
