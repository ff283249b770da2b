// What the program's start-up asks of its platform: the input backend that
// injects the devices' input, and the wait for the request to stop (SIGINT or
// SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the console, logging off or
// shutting down on Windows).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "server/internal/input/input.h"

namespace kavrin {

// Readies the process for stop requests; called first, before any thread
// starts (on Linux every thread inherits the blocked signals, and only the
// waiting call takes them: SIGTERM, SIGINT, and SIGHUP when the terminal
// the program was started from closes, unless it was started to ignore it;
// a standard stream closed at the start is opened on /dev/null). On Linux it also readies Xlib for threads,
// makes losing the X server a stop request and turns SIGPIPE off, so that a
// write to a pipe without reader fails instead of ending the program.
void prepareStopRequests();

// Blocks until the program is asked to stop; returns what asked, for the log.
std::string waitForStopRequest();

// Tells a platform that holds its stop request open until the program has
// shut down (Windows, on closing the console, logoff or shutdown, ends the
// process once the request returns) that the shutdown is complete and the
// process ends with `exitCode`: such a held request then ends it with that
// code itself, instead of returning to the system. Called last, with the
// output flushed; the caller ends the process with the same code.
void stopCompleted(int exitCode);

// The platform's input backend.
base::Result<std::shared_ptr<input::Backend>> newInputBackend();

}  // namespace kavrin
