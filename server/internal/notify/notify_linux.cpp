#include "base/log.h"
#include "server/internal/notify/notify.h"

namespace kavrin::notify {

// No system message box: the program's shower (setShower) shows notices as
// message windows; until it is set, or in a program without windows, a
// notice is logged.
void showMessage(const std::string& summary, const std::string& body) {
  base::log::Info("notice", {{"summary", summary}, {"body", body}});
}

uintptr_t noticeHandle() { return 0; }

void closeNotice(uintptr_t) {}

}  // namespace kavrin::notify
