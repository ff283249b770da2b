// The Windows console's stop requests, open to the tests.
#pragma once

namespace kavrin {

// How long a close, logoff or shutdown request waits for stopCompleted, in
// milliseconds: under the system's own limit of about five seconds.
inline constexpr unsigned long kShutdownGrace = 4500;

// Handles one console control event as the installed handler does: true for
// the events that ask to stop (after stopCompleted for those that end the
// process on return), false for the rest.
bool onConsoleControl(unsigned long ctrl);

}  // namespace kavrin
