#include "server/internal/notify/notify.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/threadset.h"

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

// The notices' threads, joined once ended (never destroyed: a notice may be
// sent while the process ends), and the notices being shown.
struct noticeSet {
  base::ThreadSet threads;
  std::mutex mu;
  int closing = 0;                 // guarded by mu: CloseAll calls under way
  std::vector<uintptr_t> showing;  // guarded by mu: the notices' closeNotice handles
};

noticeSet& notices() {
  static noticeSet& n = *new noticeSet;
  return n;
}

}  // namespace

void sendWith(const std::string& summary, const std::string& body, shower show) {
  if (!showable(body, "notify: body cannot be shown") ||
      !showable(summary, "notify: summary cannot be shown"))
    return;
  noticeSet& n = notices();
  std::lock_guard lk(n.mu);
  if (n.closing > 0) {
    base::log::Debug("notify: notices are being closed, not shown", {{"summary", summary}});
    return;
  }
  // The thread lives until the user dismisses the notice, or CloseAll
  // closes it.
  try {
    n.threads.Start([&n, summary, body, show = std::move(show)] {
      const uintptr_t me = noticeHandle();
      {
        std::lock_guard lk(n.mu);
        if (n.closing > 0) return;
        n.showing.push_back(me);
      }
      show(summary, body);
      std::lock_guard lk(n.mu);
      n.showing.erase(std::find(n.showing.begin(), n.showing.end(), me));
    });
  } catch (const std::system_error& err) {
    base::log::Warn("notify: notice not shown", {{"summary", summary}, {"error", err.what()}});
  }
}

void CloseAll() {
  noticeSet& n = notices();
  {
    std::lock_guard lk(n.mu);
    n.closing++;
    for (uintptr_t h : n.showing) closeNotice(h);
  }
  n.threads.JoinAll();
  std::lock_guard lk(n.mu);
  n.closing--;
}

void setShower(shower show) {
  std::lock_guard lk(showerMu);
  installed = show ? std::make_shared<const shower>(std::move(show)) : nullptr;
}

void Send(const std::string& summary, const std::string& body) { sendWith(summary, body, current()); }

}  // namespace kavrin::notify
