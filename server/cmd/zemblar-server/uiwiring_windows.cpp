#include "server/cmd/zemblar-server/uiwiring.h"

namespace kavrin {

// The UI kit is not built for Windows yet: the program runs with its tray
// and notices only.
void installWindows(RunEnv&, Program&) {}

}  // namespace kavrin
