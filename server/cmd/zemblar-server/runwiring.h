// The program's own start-up environment: every seam of RunEnv, of its hub
// and of its capture bound to the real effect, and the windows. main and the
// test that checks no seam stays empty build it the same way.
#pragma once

#include <functional>

#include "server/cmd/zemblar-server/flags.h"
#include "server/cmd/zemblar-server/run.h"

namespace kavrin {

// Fills `env` for a run of `p`; what it makes lives until the process exits.
void wireProgram(RunEnv& env, Program& p, const Flags& flags);

}  // namespace kavrin
