#include <windows.h>

#include <string>

#include "base/text.h"
#include "server/internal/notify/notify.h"

namespace kavrin::notify {

void showMessage(const std::string& summary, const std::string& body) {
  const std::u16string text = base::ToUTF16(body);
  const std::u16string caption = base::ToUTF16(summary);
  // No owner window: the box stands on its own, on top.
  ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                reinterpret_cast<const wchar_t*>(caption.c_str()), noticeFlags);
}

}  // namespace kavrin::notify
