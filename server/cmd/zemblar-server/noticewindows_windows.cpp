// On Windows the notices need no windows of the program's own.
#include "server/cmd/zemblar-server/noticewindows.h"

namespace kavrin {

// The system's message box shows the notices.
void useNoticeWindows(std::function<ThemeMode()>) {}

}  // namespace kavrin
