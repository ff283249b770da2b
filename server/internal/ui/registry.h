// Which top-level windows are open: at most one per kind. The runners record
// their window after making it and forget it when it ends; the hub reaches an
// open window (to raise it or to ask it to redraw) from any task.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "ruvo/app/window.h"
#include "ruvo/io/system/system.h"

namespace kavrin::ui {

// Fixed values: they are the registry's keys.
enum WindowKind : int {
  WindowConfig = 0,
  WindowFirstRun = 1,  // reserved
  WindowAddDevice = 2,
  WindowRenameDevice = 3,
  WindowRenameServer = 4,
  WindowDeleteDevice = 5,
  WindowQRCode = 6,
  WindowAbout = 7,
  WindowScreenWarning = 8,  // reserved
  WindowRepairQR = 9,
  WindowUinputSetup = 10,  // reserved
  WindowSettings = 11,
  WindowCosmicDisplayPicker = 12,
  WindowCaptureDisplayPicker = 13,
  WindowChangeScreen = 14,
  WindowTesting = 15,
  WindowNoNetwork = 16,
  WindowTextInjection = 17,  // reserved
  WindowFirewall = 18,
  WindowAppNotice = 19,
  WindowScreenPermission = 20,  // reserved
};

// The registry over any window type with Invalidate and Perform; the program
// uses WindowRegistry, tests a window that counts the calls. It refers to the
// windows and owns none. Every operation is safe from any thread; calls into
// windows happen outside the lock, so a window may call back into the
// registry (or be slow) without blocking the others.
template <typename W>
class BasicWindowRegistry {
 public:
  // Records w under kind; false (nothing changed) when the kind is taken.
  bool Register(WindowKind kind, W* w) {
    std::lock_guard lk(mu_);
    return windows_.try_emplace(kind, w).second;
  }
  void Unregister(WindowKind kind) {
    std::lock_guard lk(mu_);
    windows_.erase(kind);
  }
  // Forgets kind only while it still refers to w, so that a runner that
  // ends late cannot forget the window of the runner after it.
  void Unregister(WindowKind kind, const W* w) {
    std::lock_guard lk(mu_);
    if (auto it = windows_.find(kind); it != windows_.end() && it->second == w) windows_.erase(it);
  }
  W* Get(WindowKind kind) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(kind);
    return it == windows_.end() ? nullptr : it->second;
  }
  bool IsOpen(WindowKind kind) const {
    std::lock_guard lk(mu_);
    return windows_.contains(kind);
  }
  // Brings the open window of kind to the front; false when none is open.
  // From the window's own thread the request fails inside the window and
  // is dropped: a window asking to raise itself is already in front.
  bool Raise(WindowKind kind) {
    W* w = Get(kind);
    if (w == nullptr) return false;
    (void)w->Perform(ruvo::system::ActionRaise);
    return true;
  }
  // Asks every open window for a new frame (after the theme changed).
  void InvalidateAll() {
    std::vector<W*> ws;
    {
      std::lock_guard lk(mu_);
      ws.reserve(windows_.size());
      for (const auto& [k, w] : windows_) ws.push_back(w);
    }
    for (W* w : ws) w->Invalidate();
  }

 private:
  mutable std::mutex mu_;
  std::map<WindowKind, W*> windows_;  // guarded by mu_
};

using WindowRegistry = BasicWindowRegistry<ruvo::app::Window>;

inline std::unique_ptr<WindowRegistry> NewWindowRegistry() { return std::make_unique<WindowRegistry>(); }

}  // namespace kavrin::ui
