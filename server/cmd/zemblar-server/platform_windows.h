// The Windows stop requests of the console and of the session's end, open
// to the tests.
#pragma once

#include <cstdint>

namespace kavrin {

// How long a close, logoff or shutdown request waits for stopCompleted, in
// milliseconds: under the system's own limit of about five seconds.
inline constexpr unsigned long kShutdownGrace = 4500;

// Handles one console control event as the installed handler does: true for
// the events that ask to stop (after stopCompleted for those that end the
// process on return), false for the rest.
bool onConsoleControl(unsigned long ctrl);

// The hidden top-level window that turns the end of the session
// (WM_QUERYENDSESSION, then WM_ENDSESSION) into the stop request "logoff" or
// "shutdown", answering only after stopCompleted or kShutdownGrace: made
// once, on a thread of its own, by the first call (waitForStopRequest makes
// it). Its handle, or 0 when it could not be made (logged).
uintptr_t watchSessionEnd();

}  // namespace kavrin
