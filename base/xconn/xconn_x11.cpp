#include "base/xconn/xconn_x11.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace base::xconn {
namespace {

struct registry {
  std::once_flag installed;
  XIOErrorHandler previous = nullptr;  // set once, before any connection is guarded
  std::mutex mu;
  // Each guarded connection with its owner's lost flag. A pointer may be
  // reused by a connection opened after one was closed and before it was
  // forgotten, hence a multimap.
  std::unordered_multimap<::Display*, std::atomic<bool>*> guarded;  // guarded by mu
  // Lost connections, never freed: XCloseDisplay on a connection that Xlib
  // found broken on another thread can wait in Xlib for ever, and the
  // program stops soon after a loss anyway. Listed so they stay reachable.
  std::vector<::Display*> abandoned;                       // guarded by mu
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

// Never destroyed: Xlib may still call the handlers from other threads while
// the program exits, and the abandoned connections must stay reachable.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

void markLost(::Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

int onIOError(::Display* dpy) {
  registry& r = reg();
  bool guarded = false;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(r.mu);
    // Marked here already, before the hook asks for the stop: the owner's
    // Close may run before Xlib calls the exit handler.
    auto [from, to] = r.guarded.equal_range(dpy);
    for (auto it = from; it != to; ++it) it->second->store(true);
    guarded = from != to;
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
    reg().guarded.emplace(dpy, lost);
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
  registry& r = reg();
  std::atomic<bool>* lost = nullptr;
  bool abandon = false;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.guarded.find(dpy); it != r.guarded.end()) {
      lost = it->second;
      abandon = lost->load();
    }
  }
  if (abandon) {
    std::lock_guard lock(r.mu);
    r.abandoned.push_back(dpy);
  } else {
    std::unique_lock closing(r.extensions);
    XCloseDisplay(dpy);
  }
  std::lock_guard lock(r.mu);
  auto [from, to] = r.guarded.equal_range(dpy);
  for (auto it = from; it != to; ++it) {
    if (it->second == lost) {
      r.guarded.erase(it);
      break;
    }
  }
  if (auto it = r.tolerant.find(dpy); it != r.tolerant.end() && --it->second.refs == 0) {
    r.tolerant.erase(it);
  }
}

void SetLostHook(std::function<void(const std::string& display)> hook) {
  install();
  std::lock_guard lock(reg().mu);
  reg().onLost = std::move(hook);
}

}  // namespace base::xconn
