// Which top-level windows are open: at most one per kind. The runners record
// their window after making it and forget it when it ends; the hub reaches an
// open window (to raise it or to ask it to redraw) from any task.
#pragma once

#include <map>
#include <memory>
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
// uses WindowRegistry, tests a window that counts the calls.
//
// Lifetimes: a window is owned by its runner (a shared_ptr on the runner's
// task); the registry keeps only a weak reference. Get hands out a shared
// reference, so a window a caller found stays alive until that caller is
// done with it, even when its runner ends meanwhile (the toolkit window then
// answers every call as a closed window). No caller ever reaches a
// destroyed window.
//
// Every operation is safe from any thread; calls into windows happen outside
// the lock, so a window may call back into the registry (or be slow) without
// blocking the others.
template <typename W>
class BasicWindowRegistry {
 public:
  // Records w under kind; false (nothing changed) when the kind is taken
  // by a window that still exists.
  bool Register(WindowKind kind, const std::shared_ptr<W>& w) {
    std::lock_guard lk(mu_);
    auto [it, added] = windows_.try_emplace(kind, entry{w, w.get()});
    if (added) return true;
    if (!it->second.w.expired()) return false;
    it->second = entry{w, w.get()};
    return true;
  }
  void Unregister(WindowKind kind) {
    std::lock_guard lk(mu_);
    windows_.erase(kind);
  }
  // Forgets kind only while it still refers to w, so that a runner that
  // ends late cannot forget the window of the runner after it.
  void Unregister(WindowKind kind, const W* w) {
    std::lock_guard lk(mu_);
    if (auto it = windows_.find(kind); it != windows_.end() && it->second.id == w) windows_.erase(it);
  }
  // The open window of kind, or null.
  std::shared_ptr<W> Get(WindowKind kind) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(kind);
    return it == windows_.end() ? nullptr : it->second.w.lock();
  }
  bool IsOpen(WindowKind kind) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(kind);
    return it != windows_.end() && !it->second.w.expired();
  }
  // Brings the open window of kind to the front; false when none is open.
  // From the window's own thread the request fails inside the window and
  // is dropped: a window asking to raise itself is already in front.
  bool Raise(WindowKind kind) {
    std::shared_ptr<W> w = Get(kind);
    if (w == nullptr) return false;
    (void)w->Perform(ruvo::system::ActionRaise);
    return true;
  }
  // Asks every open window for a new frame (after the theme changed).
  void InvalidateAll() {
    std::vector<std::shared_ptr<W>> ws;
    {
      std::lock_guard lk(mu_);
      ws.reserve(windows_.size());
      for (const auto& [k, e] : windows_) {
        if (auto w = e.w.lock()) ws.push_back(std::move(w));
      }
    }
    for (const auto& w : ws) w->Invalidate();
  }

 private:
  struct entry {
    std::weak_ptr<W> w;
    const W* id;  // compared only, never followed
  };
  mutable std::mutex mu_;
  std::map<WindowKind, entry> windows_;  // guarded by mu_
};

using WindowRegistry = BasicWindowRegistry<ruvo::app::Window>;

inline std::unique_ptr<WindowRegistry> NewWindowRegistry() { return std::make_unique<WindowRegistry>(); }

}  // namespace kavrin::ui
