#include "server/cmd/zemblar-server/verbs.h"

namespace kavrin {

// A terminal's child already writes to it.
void attachConsole() {}

}  // namespace kavrin
