#include "base/xconn/xconn_x11.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace base::xconn {
namespace {

struct registry {
  std::once_flag installed;
  XIOErrorHandler previous = nullptr;  // set once, before any connection is guarded
  std::mutex mu;
  // A pointer may be reused by a connection opened after one was closed and
  // before it was forgotten, hence a multiset.
  std::unordered_multiset<::Display*> guarded;             // guarded by mu
  std::function<void(const std::string& display)> onLost;  // guarded by mu
  std::shared_mutex extensions;
  std::once_flag errorsInstalled;
  XErrorHandler previousError = nullptr;  // set once, before any connection tolerates errors
  // Guarded by mu: the connections that count their protocol errors. As for
  // `guarded`, a reused pointer may be registered twice for a moment.
  struct tolerance {
    int refs = 0;
    uint64_t errors = 0;
  };
  std::unordered_map<::Display*, tolerance> tolerant;
};

registry& reg() {
  static registry r;
  return r;
}

void markLost(::Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

int onIOError(::Display* dpy) {
  registry& r = reg();
  bool guarded = false;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(r.mu);
    guarded = r.guarded.contains(dpy);
    hook = r.onLost;
  }
  if (hook) hook(DisplayString(dpy));
  if (guarded) return 0;  // the exit handler marks it lost; Xlib goes on
  if (hook) {
    // Xlib would end the process as soon as this returns; the program's
    // orderly stop, asked for above, ends it instead.
    for (;;) pause();
  }
  return r.previous != nullptr ? r.previous(dpy) : 0;
}

int onError(::Display* dpy, XErrorEvent* e) {
  registry& r = reg();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.tolerant.find(dpy); it != r.tolerant.end()) {
      it->second.errors++;
      return 0;
    }
  }
  return r.previousError != nullptr ? r.previousError(dpy, e) : 0;
}

void install() {
  registry& r = reg();
  std::call_once(r.installed, [&r] { r.previous = XSetIOErrorHandler(onIOError); });
}

}  // namespace

void Guard(::Display* dpy, std::atomic<bool>* lost) {
  install();
  {
    std::lock_guard lock(reg().mu);
    reg().guarded.insert(dpy);
  }
  XSetIOErrorExitHandler(dpy, markLost, lost);
}

void TolerateErrors(::Display* dpy) {
  registry& r = reg();
  std::call_once(r.errorsInstalled, [&r] { r.previousError = XSetErrorHandler(onError); });
  std::lock_guard lock(r.mu);
  r.tolerant[dpy].refs++;
}

uint64_t ErrorCount(::Display* dpy) {
  std::lock_guard lock(reg().mu);
  auto it = reg().tolerant.find(dpy);
  return it != reg().tolerant.end() ? it->second.errors : 0;
}

std::shared_lock<std::shared_mutex> UseExtensions() { return std::shared_lock(reg().extensions); }

void Close(::Display* dpy) {
  {
    std::unique_lock closing(reg().extensions);
    XCloseDisplay(dpy);
  }
  std::lock_guard lock(reg().mu);
  if (auto it = reg().guarded.find(dpy); it != reg().guarded.end()) reg().guarded.erase(it);
  if (auto it = reg().tolerant.find(dpy); it != reg().tolerant.end() && --it->second.refs == 0) {
    reg().tolerant.erase(it);
  }
}

void SetLostHook(std::function<void(const std::string& display)> hook) {
  install();
  std::lock_guard lock(reg().mu);
  reg().onLost = std::move(hook);
}

}  // namespace base::xconn
