// The Windows stop requests of the console and of the session's end, open
// to the tests.
#pragma once

#include <cstdint>

namespace kavrin {

// How long a close, logoff or shutdown request waits for stopCompleted, in
// milliseconds: under the system's own limit of about five seconds.
inline constexpr unsigned long kShutdownGrace = 4500;

// Handles one console control event as the installed handler does: true for
// the events that ask to stop, false for the rest. For those that end the
// process on return (close, logoff, shutdown) it waits for stopCompleted and
// then ends the process itself with the code given there, or returns after
// kShutdownGrace.
bool onConsoleControl(unsigned long ctrl);

// The hidden top-level window that turns the end of the session
// (WM_QUERYENDSESSION, then WM_ENDSESSION) into the stop request "logoff" or
// "shutdown"; the end is held as a console close is (onConsoleControl): once
// stopCompleted comes the process ends with its code, and only after
// kShutdownGrace is the end answered. Made once, on a thread of its own, by
// the first call (waitForStopRequest makes it). Its handle, or 0 when it
// could not be made (logged).
uintptr_t watchSessionEnd();

}  // namespace kavrin
