#include <windows.h>

#include <string>

#include "base/widetext_windows.h"
#include "server/internal/notify/notify.h"

namespace kavrin::notify {

void showMessage(const std::string& summary, const std::string& body) {
  // No owner window: the box stands on its own, on top.
  ::MessageBoxW(nullptr, base::ToWide(body).c_str(), base::ToWide(summary).c_str(), noticeFlags);
}

}  // namespace kavrin::notify
