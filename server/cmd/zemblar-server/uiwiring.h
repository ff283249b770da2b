// The program's windows, wired into the start-up's hub slots: the window
// runtime, the main window and the windows it leads to. Done once, before
// run() starts; everything made lives until the process exits, like the hub.
#pragma once

#include "server/cmd/zemblar-server/run.h"

namespace kavrin {

// Fills the window slots of env.hub; the windows reach the hub through
// p.app once run() has made it.
void installWindows(RunEnv& env, Program& p);

}  // namespace kavrin
