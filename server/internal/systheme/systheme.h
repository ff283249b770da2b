// Package systheme: the desktop's colour scheme, read once and then watched
// for changes, so that the theme mode "system" can follow it. On Windows it
// is the user's "AppsUseLightTheme" registry value; on Linux the desktop
// portal's "color-scheme" setting of the "org.freedesktop.appearance"
// namespace. Where neither can be read, the no-op detector stands in.
//
// A Detector is safe for concurrent use; its change callback runs on the
// detector's own watch task, never under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace kavrin::systheme {

enum Scheme : uint8_t { SchemeUnknown = 0, SchemeLight = 1, SchemeDark = 2 };

// "unknown", "light", "dark".
std::string_view String(Scheme s);

class Detector {
 public:
  virtual ~Detector() = default;
  // Ends the watch; no callback runs afterwards. A second call does nothing.
  virtual base::Result<void> Close() = 0;
  // The last scheme read.
  virtual systheme::Scheme Scheme() = 0;
  // Sets the one callback run after each change, replacing an earlier one.
  virtual void Watch(std::function<void(systheme::Scheme)> onChange) = 0;
};

// The watching detector of this desktop, or the no-op one when the scheme
// cannot be read; never fails.
std::unique_ptr<Detector> New();

// Knows no scheme and never calls back.
std::unique_ptr<Detector> newNoop();

// The state every watching detector shares: the last scheme, the callback
// and whether it was closed.
class watched {
 public:
  explicit watched(systheme::Scheme initial) : scheme_(initial) {}
  systheme::Scheme get();
  // The first reading: stored without a record or a callback.
  void initial(systheme::Scheme s);
  void watch(std::function<void(systheme::Scheme)> onChange);
  // Stores a newly read scheme; when it differs and the detector is open,
  // logs the change and runs the callback (outside the lock).
  void set(systheme::Scheme s);
  // True the first time: the callback is dropped and later sets do nothing.
  bool close();

 private:
  std::mutex mu_;
  systheme::Scheme scheme_;                        // guarded by mu_
  std::function<void(systheme::Scheme)> watcher_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace kavrin::systheme
