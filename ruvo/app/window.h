// The program's handle on one top-level toolkit window.
//
// A window runs on an OS thread of its own that owns the native window, the
// window's input router and its renderer. The program's task for the window
// calls Event in a loop: a configuration change, a frame to draw, the native
// view, or the window's end. For a FrameEvent the task lays its widgets out
// into an op list and hands it back with the event's Frame; the window thread
// then lets the router read the list, renders it, acknowledges it (so the
// task can go on) and only then presents.
//
// Threads: only the window's own task calls Event and the Frame of its frame
// events. Any thread may call Invalidate, InvalidateInput, Option, Perform and
// Run; the last
// three wait for the window thread, so from the window thread itself they
// fail with ErrWindowThread instead of deadlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/image/image.h"
#include "ruvo/io/input/router.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/system/system.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/unit/unit.h"

namespace ruvo::app {

enum WindowMode : uint8_t { Windowed = 0, Fullscreen = 1, Minimized = 2, Maximized = 3 };
// "windowed", "fullscreen", "minimized", "maximized"; empty for other values.
std::string String(WindowMode m);

enum Orientation : uint8_t { AnyOrientation = 0, LandscapeOrientation = 1, PortraitOrientation = 2 };
// "any", "landscape", "portrait"; empty for other values.
std::string String(Orientation o);

struct decorationColors {
  image::NRGBA bg, fg;
};

// One size of a window's icon: straight (not premultiplied) RGBA, rows top
// to bottom.
struct IconImage {
  int Width = 0, Height = 0;
  std::vector<uint8_t> RGBA;
};

// The window's configuration, as options edit it and ConfigEvent reports it.
struct Config {
  image::Point Size;     // client size in pixels
  image::Point MaxSize;  // (0, 0): no limit
  image::Point MinSize;  // (0, 0): no limit
  std::string Title;
  WindowMode Mode = Windowed;
  image::NRGBA StatusColor, NavigationColor;  // system bars; no effect on desktops
  app::Orientation Orientation = AnyOrientation;
  bool CustomRenderer = false;  // the program renders itself: no rendering context
  bool Decorated = false;
  bool Focused = false;  // reported, not set
  unit::Dp decoHeight;   // height of a toolkit-drawn title bar
  std::shared_ptr<const decorationColors> decoColors;
  // Taken when the native window is made, later changes are not:
  // The program's name and class for the desktop (X11's WM_CLASS); empty:
  // "ruvo", "Ruvo".
  std::string AppName, AppClass;
  std::shared_ptr<const std::vector<IconImage>> Icon;
  // The native window (X11 window, HWND) this one is a dialog of: kept above
  // it, owned by it and opened centred on it. 0: a window of its own.
  uintptr_t Owner = 0;
};

// Edits a configuration; options apply in order, a later one wins.
using Option = std::function<void(const unit::Metric&, Config&)>;

// Windowed, with a client size of w x h.
Option Size(unit::Dp w, unit::Dp h);
Option MinSize(unit::Dp w, unit::Dp h);
Option MaxSize(unit::Dp w, unit::Dp h);
Option Title(std::string t);
Option Decorated(bool enabled);
Option DecorationColors(image::NRGBA bg, image::NRGBA fg);
Option ModeOption(WindowMode m);
// The height of the title bar the toolkit draws itself.
Option decoHeightOption(unit::Dp h);
// The program's name and icon for the desktop, as the window is made.
Option AppName(std::string name, std::string cls);
Option Icon(std::vector<IconImage> sizes);

struct Insets {
  unit::Dp Top, Bottom, Left, Right;
};

struct FrameEvent {
  base::WallTime Now;
  unit::Metric Metric;
  image::Point Size;  // pixels available to the program
  app::Insets Insets;
  // Hands the frame's op list back. Call it at most once, on the window's
  // task, before its next Event; a program that skips it gets an empty frame.
  std::function<void(op::Ops&)> Frame;
  input::Source Source;
};

struct ConfigEvent {
  app::Config Config;
};

// The window is gone; no event follows. Err is set when a platform failure
// (creation, rendering context, GPU) ended it.
struct DestroyEvent {
  std::optional<base::Error> Err;
};

struct Win32ViewEvent {
  uintptr_t HWND = 0;
  bool Valid() const { return HWND != 0; }
};

struct X11ViewEvent {
  void* Display = nullptr;  // the window thread's own connection
  unsigned long Window = 0;
  bool Valid() const { return Window != 0; }
};

using ViewEvent = std::variant<Win32ViewEvent, X11ViewEvent>;
bool Valid(const ViewEvent& v);

// A dialog of the window behind `owner` (its view event), as the window is
// made; an invalid view makes a window of its own.
Option DialogOf(const ViewEvent& owner);

// Returned by Event after a redraw request; programs ignore it.
struct WakeupEvent {};

using Event = std::variant<FrameEvent, ConfigEvent, DestroyEvent, ViewEvent, WakeupEvent>;

// Option, Perform and Run called on the window thread itself.
inline const base::Sentinel ErrWindowThread{"app: called from the window's own thread"};

class callbacks;
class driver;
class eventLoop;

// What a window needs of its platform; tests replace every part.
struct Platform {
  // Starts the window thread and creates the native window there; returns
  // once the window exists or its creation failed (the thread then processes
  // a DestroyEvent with the error). The returned thread is joined when the
  // Window goes. A thread the system cannot make throws std::system_error:
  // the window then ends before it opens (DestroyEvent, ErrNoThread).
  std::function<std::jthread(callbacks& cb, std::vector<Option> opts)> newWindow;
  // Makes the renderer for a rendering context's API.
  std::function<base::Result<std::unique_ptr<gpu::GPU>>(const gpu::internal::driver::API&)> newGPU;
  base::Clock* clock = nullptr;

  // The platform's own window driver, the GPU renderer and the real clock.
  static Platform Default();
};

namespace testing {
struct eventInjector;
}  // namespace testing

class Window {
 public:
  explicit Window(Platform p = Platform::Default());
  // Closes a window that is still open and waits for its thread to end.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The next event; the first call creates the native window. Only the
  // window's own task calls it.
  app::Event Event();
  // Before the first Event the options are kept for the creation; on a live
  // window they are applied on the window thread and this returns when done.
  base::Result<void> Option(std::vector<app::Option> opts);
  base::Result<void> Perform(system::Action actions);
  // Asks for a frame; safe from any thread, and cheap when one is pending.
  // The frame comes at animation's pace, once a display interval.
  void Invalidate();
  // Asks for a frame that shows input a person waits for, which reached the
  // program from elsewhere than the window (a device's key or button): it is
  // drawn at input's pace, at once in a window that has not drawn for a
  // while. Safe from any thread.
  void InvalidateInput();
  // Runs f on the window thread and waits for it; without a live window
  // runs it on the caller.
  base::Result<void> Run(std::function<void()> f);

 private:
  friend class callbacks;
  friend class eventLoop;
  // Tests hand a window input its platform cannot make (inject_testing.h).
  friend struct testing::eventInjector;
  struct impl;
  std::unique_ptr<impl> d_;
};

// Starts a frame's layout: empties ops, applies the insets and returns
// constraints of exactly the remaining size, with the frame's metric, time
// and input.
layout::Context NewContext(op::Ops& ops, const FrameEvent& e);

// The toolkit's main entry: blocks the calling thread for ever (every window
// runs on a thread of its own).
[[noreturn]] void Main();

}  // namespace ruvo::app
