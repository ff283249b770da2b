// Notices as the toolkit's message windows where the system has no message
// box (Linux): from this call on, notify::Send shows each notice as a
// message window titled with its summary, in the look `mode` gives when the
// window opens (the hub's effective look; dark before the hub exists). The
// windows live as long as the process. On Windows this does nothing: the
// system's message box serves.
#pragma once

#include <functional>

#include "server/cmd/zemblar-server/seams.h"

namespace kavrin {

void useNoticeWindows(std::function<ThemeMode()> mode);

}  // namespace kavrin
