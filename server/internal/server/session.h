// Per-device state of command handling; one per device ID, made by the first
// operation that needs it and dropped at the device's teardown. A connection
// that replaces another of the same device keeps it.
//
// Lock order: the server's session-map lock is never held while a session's
// `mu` is taken, and a session's `mu` never while its shortcut queue's `mu` is.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "server/internal/protocol/protocol.h"

namespace kavrin::panzoom {
class Gesture;
}  // namespace kavrin::panzoom

namespace kavrin::server {

// Pen flag bits that placement looks at; the others pass through.
inline constexpr uint8_t penFlagInRange = protocol::PenCmd::FlagInRange;
inline constexpr uint8_t penFlagTouching = protocol::PenCmd::FlagTip;

// Where a device's pen last touched and where a pen sample was last injected
// (in the device's coordinates, before any mapping onto the desktop).
struct penPoint {
  bool touching = false;
  uint16_t touchX = 0;
  uint16_t touchY = 0;
  uint16_t lastX = 0;
  uint16_t lastY = 0;
  bool seen = false;  // lastX/lastY hold a point
};

struct streamSettings {
  uint8_t quality = 0;
  uint8_t maxFPS = 0;
  bool refineIdle = false;
};

// One chord of a shortcut and the wait before it.
struct shortcutSegment {
  base::Duration wait{};
  std::vector<protocol::ShortcutStep> chord;  // hold-key and click steps, in script order
};

// Cuts a SHORTCUT script into chords at its releases and waits; consecutive
// waits add up, and a wait with no chord after it is dropped.
std::vector<shortcutSegment> shortcutSegments(std::span<const protocol::ShortcutStep> steps);

// Most whole shortcuts waiting behind the one being played.
inline constexpr size_t maxQueuedShortcuts = 8;

// A device's shortcut playback: at most one playback task at a time, later
// shortcuts queued behind it in arrival order.
struct shortcutQueue {
  std::mutex mu;                                     // guards busy, pending and stopped
  bool busy = false;                                 // a shortcut of this device is being played
  std::deque<std::vector<shortcutSegment>> pending;  // whole shortcuts, oldest first
  bool stopped = false;                              // the device is gone: nothing more is played
  std::stop_source stop;                             // fired once at stop; wakes a waiting playback
  base::WaitGroup done;                              // counts the running playback task
};

struct deviceSession {
  // The registry record (connection lineage) that owns the session; 0 until
  // a connection adopts it. Guarded by the server's session-map lock.
  uint64_t record = 0;
  // Set once by the device's teardown (under `mu`): no connection may enter
  // it again. Atomic so that the session map can read it under its own lock.
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards every field below
  // Connection tasks inside the session (one entry per entry, by thread); the
  // teardown waits for them to leave before it releases what they pressed.
  std::vector<std::thread::id> users;
  std::condition_variable usersLeft;

  uint8_t penPrevFlags = 0;  // flags of the last PEN sample; 0 after a proximity lift or a reset
  ::kavrin::server::penPoint penPoint;
  bool penNeedsWarp = false;     // the next in-range pen sample may warp the cursor
  bool ptrNeedsReentry = false;  // the next MOVE_ABS walks the pointer out of the canvas first

  // The device's pan/zoom gesture and its idle watchdog; made by the first
  // PANZOOM. Its methods expect `mu` held.
  std::shared_ptr<panzoom::Gesture> panZoom;

  std::shared_ptr<shortcutQueue> shortcuts;  // made on the first SHORTCUT with a chord

  // Input the device holds down, in press order, each at most once.
  std::vector<uint16_t> heldKeys;
  std::vector<uint8_t> heldMouseButtons;
  std::vector<uint8_t> heldGamepadButtons;
  // Controller axes (sticks, d-pad) last set away from their rest value of
  // 0, in the order they left it, each at most once.
  std::vector<uint8_t> deflectedAxes;
  std::map<uint8_t, base::SteadyTime> mouseDownAt;  // press time of each mouse button that is down

  std::map<uint8_t, protocol::WatchCmd> declaredWatches;  // by stream ID
  std::map<uint8_t, uint16_t> lastWatchSeq;               // last WATCH sequence per stream
  std::optional<::kavrin::server::streamSettings> streamSettings;
};

// Keeps a held list: a press appends a value not yet in it, a release removes
// it and the later entries move up, keeping their order.
template <typename T>
void trackHeld(std::vector<T>& list, T value, bool pressed) {
  auto it = std::find(list.begin(), list.end(), value);
  if (pressed) {
    if (it == list.end()) list.push_back(value);
  } else if (it != list.end()) {
    list.erase(it);
  }
}

}  // namespace kavrin::server
