#include "server/internal/notify/notify.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kavrin::notify {

namespace {

std::mutex showerMu;
std::shared_ptr<const shower> installed;  // guarded by showerMu; null: showMessage

shower current() {
  std::lock_guard lk(showerMu);
  if (installed == nullptr) return showMessage;
  // A notice keeps the shower it started with, even if another is set.
  return [s = installed](const std::string& summary, const std::string& body) { (*s)(summary, body); };
}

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

void setShower(shower show) {
  std::lock_guard lk(showerMu);
  installed = show ? std::make_shared<const shower>(std::move(show)) : nullptr;
}

void Send(const std::string& summary, const std::string& body) { sendWith(summary, body, current()); }

}  // namespace kavrin::notify
