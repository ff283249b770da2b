// Package window: which application owns the foreground window, a feed of
// its changes, and focusing the window under a desktop point.
//
// A platform backend is made once with New and held by the device server,
// which closes it when it closes. Watch runs on the caller's thread and
// reports on a thread of its own; FocusAt runs on the caller's thread. All
// operations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::window {

// The foreground application. The empty Info means no window is in front.
struct Info {
  std::string Title;    // the window's caption, at most 511 UTF-16 units
  std::string AppID;    // the executable's file name (without a lower-case ".exe"); empty when unknown
  std::string Version;  // the executable's product version; empty when it has none
  uint32_t PID = 0;     // the process that owns the window

  bool operator==(const Info&) const = default;
};

// What Watch returns when its stop token ended it.
inline const base::Sentinel ErrWatchCanceled{"context canceled"};

using ChangeFunc = std::function<void(const Info& info)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // The application in front now. Nothing in the server calls it.
  virtual base::Result<Info> ActiveWindow() = 0;
  // Marks the backend closed for good and stops every running watch; never fails.
  virtual base::Result<void> Close() = 0;
  // Follows the foreground application until `st` is stopped, the backend is
  // closed or the watch fails. `onChange` runs on the watch's own thread,
  // first with the application in front at the start, then at every change,
  // never twice in a row with an equal Info. Returns the watch's error; when
  // `st` ended it, that error if there was one, else ErrWatchCanceled; no
  // error when the backend was closed (also before the call).
  virtual base::Result<void> Watch(std::stop_token st, const ChangeFunc& onChange) = 0;
};

// Optional capability of a Backend, asked for with dynamic_cast at each use.
class Focuser {
 public:
  virtual ~Focuser() = default;
  // Brings the top-level window at desktop pixel (x, y) to the front and
  // describes it; the empty Info and no error when there is no window there,
  // or it is the desktop or a panel.
  virtual base::Result<Info> FocusAt(int32_t x, int32_t y) = 0;
};

// The platform's backend (Win32 hooks on Windows, EWMH on X11). Never fails:
// on X11 the display is opened by each watch and by the first FocusAt, from
// DISPLAY unless `display` names one.
std::shared_ptr<Backend> New(const std::string& display = "");

// The file name of an executable's path (after the last '\\' or '/'),
// without a trailing lower-case ".exe" when the name is longer than that.
std::string appIDFromPath(std::string_view path);

// Equal Infos in a row are reported once; the first is always reported.
struct infoDedup {
  Info prev;
  bool started = false;

  // Whether `info` is to be reported; remembers it when so.
  bool changed(const Info& info) {
    if (started && info == prev) return false;
    prev = info;
    started = true;
    return true;
  }
};

}  // namespace kavrin::window
