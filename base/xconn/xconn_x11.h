// X connections that outlive their X server.
//
// Xlib's I/O error handler is process-wide, and when it returns Xlib ends the
// process. A connection guarded here has an exit handler that only marks it
// lost, so its owner notices at its next call and closes it. The process's
// handler, installed once, reports every loss to the program's hook
// (SetLostHook) and returns for guarded connections; once the program has a
// hook, a thread that lost any other connection is held in the handler for
// good, since returning would end the process before the program's orderly
// stop. Without a hook, other connections keep Xlib's default.
//
// Safe for concurrent use. The program calls XInitThreads before any of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

struct _XDisplay;

namespace base::xconn {

// The extension libraries (XShm, XRandR, XTest, ...) keep their per-connection
// records in process-wide lists, and their lookup is not safe against another
// connection's records being freed at the same moment by XCloseDisplay: the
// heap is corrupted. Every call into an extension holds this lock shared, and
// closing a connection (Close) holds it alone; never call Close holding it.
[[nodiscard]] std::shared_lock<std::shared_mutex> UseExtensions();

// Makes `dpy` survive the loss of its X server: `lost` is set instead of the
// process ending. Call it right after opening the connection.
void Guard(_XDisplay* dpy, std::atomic<bool>* lost);
// Protocol errors on `dpy` (a request about a window that another client has
// just destroyed, say) are counted instead of ending the process, as Xlib's
// default handler would. Connections not marked keep the previous handler.
void TolerateErrors(_XDisplay* dpy);
// The protocol errors counted on `dpy` so far.
uint64_t ErrorCount(_XDisplay* dpy);
// Closes a guarded connection (XCloseDisplay, while no extension is in use)
// and forgets it. A lost connection is only forgotten: closing it can wait in
// Xlib for ever when another thread found it broken.
void Close(_XDisplay* dpy);
// Runs `hook` with the display's name on the thread that finds a connection
// lost, each time Xlib reports it; it must not call Xlib on that connection.
void SetLostHook(std::function<void(const std::string& display)> hook);

}  // namespace base::xconn
