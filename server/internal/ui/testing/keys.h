// The Input Testing window's Keys model: which keys are down, which were just
// tapped, and the latest presses and releases. Device connections write it
// from their own threads; the window draws from snapshots.
//
// What a device types can be a password, so the model records only while an
// Input Testing window is open and forgets everything when the last one
// closes: nobody who opens the window later sees what was typed before.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "ruvo/layout/layout.h"

namespace kavrin::ui {

// How long a tapped key keeps showing, faded, after its latest press.
inline constexpr base::Duration keyLingerDuration = std::chrono::milliseconds(200);
// Log entries kept, newest first.
inline constexpr size_t keysMaxLog = 100;
// dp: height of one event log row.
inline constexpr int keysLogRowHeight = 22;

struct KeyLogEntry {
  uint16_t Keycode = 0;
  bool Pressed = false;
  bool operator==(const KeyLogEntry&) const = default;
};

// What one frame draws from.
struct KeysSnapshot {
  std::vector<uint16_t> Held;    // modifiers first, then in the order they went down
  std::vector<uint16_t> Recent;  // tapped within the linger time, no longer held
  std::vector<KeyLogEntry> Log;  // newest first
  int64_t TotalEvents = 0;
  bool NeedsAnim = false;  // Recent is not empty: faded pills must leave on time
};

// Display name of a Linux key code; "Key <code>" for codes without one.
std::string KeyName(uint16_t keycode);
// Ctrl, Shift, Alt, Meta of both hands and Caps Lock.
bool IsModifier(uint16_t keycode);
// The Linux key code of a toolkit key name; none for names without one.
std::optional<uint16_t> RuvoKeyToLinux(std::string_view name);

// How many log rows fit: the log's length, at most as many whole rows of
// `rowHeightPx` as fit in `maxHeightPx`.
int keysVisibleLogRows(size_t logLen, int maxHeightPx, int rowHeightPx);

class KeysTestState {
 public:
  explicit KeysTestState(base::Clock& clock = base::Clock::Real()) : clock_(&clock) {}
  KeysTestState(const KeysTestState&) = delete;
  KeysTestState& operator=(const KeysTestState&) = delete;

  // An Input Testing window opened / closed. Recording runs while at least
  // one is open; the last close clears held keys, log, press times and the
  // event count.
  void WindowOpened();
  void WindowClosed();
  bool Recording() const;

  // One key press or release of a device, from any thread. Dropped while no
  // testing window is open.
  void HandleKeyEvent(uint16_t keycode, bool pressed);
  // The same of the window's own key events (Update): a device's key comes
  // back this way once more, a right-hand modifier as the left-hand code.
  // The echo of a device's right-hand modifier that a device presses while
  // the left-hand one is held ends with a release of the left-hand code; that
  // release leaves the held left-hand key shown.
  void HandleWindowKeyEvent(uint16_t keycode, bool pressed);

  // Takes key focus for the tab and records the window's own key events
  // (by their toolkit names); once per frame while the Keys tab is shown.
  void Update(const ruvo::layout::Context& gtx);

  KeysSnapshot Snapshot() const { return snapshotAt(clock_->Now()); }
  KeysSnapshot snapshotAt(base::WallTime now) const;

 private:
  struct keyVisual {
    uint16_t keycode = 0;
    base::WallTime pressedAt{};
  };

  void recordPress(uint16_t keycode, base::WallTime t);  // mu_ held
  void handle(uint16_t keycode, bool pressed, bool fromWindow);

 public:
  // Its address is the tab's key and focus target.
  bool tag = false;

 private:
  void clearLocked();  // mu_ held

  base::Clock* clock_;
  mutable std::mutex mu_;
  int openWindows_ = 0;
  std::vector<uint16_t> held_;
  std::vector<KeyLogEntry> log_;  // newest first
  int64_t totalEvents_ = 0;
  std::vector<keyVisual> lastPress_;
  // Per left-hand code: releases of it from the window still to come that
  // echo a device's right-hand key, not the held left-hand one.
  std::vector<std::pair<uint16_t, int>> echoes_;
};

}  // namespace kavrin::ui
