#include "server/internal/notify/notify.h"

#include <thread>

#include "base/log.h"

namespace kavrin::notify {

namespace {

bool showable(std::string_view text, const char* what) {
  if (text.find('\0') == std::string_view::npos) return true;
  base::log::Debug(what, {{"error", "invalid argument: text contains a NUL character"}});
  return false;
}

}  // namespace

void sendWith(const std::string& summary, const std::string& body, shower show) {
  if (!showable(body, "notify: body cannot be shown") ||
      !showable(summary, "notify: summary cannot be shown"))
    return;
  // The thread lives until the user dismisses the notice, or the process
  // ends with it open.
  std::thread([summary, body, show = std::move(show)] { show(summary, body); }).detach();
}

void Send(const std::string& summary, const std::string& body) { sendWith(summary, body, showMessage); }

}  // namespace kavrin::notify
