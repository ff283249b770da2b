/*
 * Latches the quit state and the last reported icon state under mu_, and releases that mutex
 * before calling a callback or wake(), because wake() may lock it again and a callback may call
 * Quit().
 */
#include "server/internal/ui/tray/tray.h"

namespace kavrin::tray {

Tray::Tray(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

Tray::~Tray() { Quit(); }

void Tray::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  wake();
}

void Tray::openConfig() {
  if (callbacks_.OnOpenConfig) callbacks_.OnOpenConfig();
}

void Tray::iconShown(bool shown) {
  {
    std::lock_guard lock(mu_);
    if (shown_ == int(shown)) return;
    shown_ = int(shown);
  }
  if (callbacks_.OnIcon) callbacks_.OnIcon(shown);
}

void Tray::chooseQuit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
  }
  if (callbacks_.OnQuit) callbacks_.OnQuit();
  Quit();
}

}  // namespace kavrin::tray
