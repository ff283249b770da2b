// On Linux the notices are the toolkit's message windows.
#include "server/cmd/zemblar-server/msgdialog.h"
#include "server/cmd/zemblar-server/noticewindows.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/notify/notify.h"

namespace kavrin {

void useNoticeWindows(std::function<ThemeMode()> mode) {
  // The hub's modes and the kit's have the same values.
  auto look = [mode = std::move(mode)] { return ui::ThemeMode(mode()); };
  // Never destroyed: a notice may open while the process ends.
  // A notice opens centred on the main window when that is open.
  auto& dialogs = *new messageDialogs([look] { return ui::NewThemeMode(look()); }, {}, mainWindowView);
  notify::setShower(noticeShower(dialogs, look));
}

}  // namespace kavrin
