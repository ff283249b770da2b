// The contract between a Window and its platform: the driver (the native
// window behind it, one per window thread), the rendering context the driver
// makes, the callbacks the driver calls into the Window, and the event loop
// that hands events to the program's task and frames back.
//
// A driver runs everything on its window thread: it creates the eventLoop
// there with a wake-up function that interrupts its native wait (a posted
// message on Win32, an eventfd polled with the X connection on X11), calls
// SetDriver, creates the native window, and then for every native event calls
// ProcessEvent of the loop; on a wake-up it calls Wakeup of the loop. When
// the native window is gone it processes a DestroyEvent and ends the thread
// once the loop reports that the program took it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/threadset.h"
#include "ruvo/app/pacer.h"
#include "ruvo/app/window.h"
#include "ruvo/gpu/internal/driver/driver.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/input/router.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/system/system.h"

namespace ruvo::app {

// A context may return it to ask for another try with a refresh.
inline const base::Sentinel errOutOfDate{"app: GPU surface out of date"};

// The rendering context of one native window; used only on its thread.
class context {
 public:
  virtual ~context() = default;
  virtual gpu::internal::driver::API API() = 0;
  virtual base::Result<void> Lock() = 0;
  virtual base::Result<void> Present() = 0;
  // Presents a frame that differs from the last one presented only inside
  // `changed` (window pixels from the top-left corner). Contexts that cannot
  // use that present whole.
  virtual base::Result<void> PresentChanged(image::Rectangle /*changed*/) { return Present(); }
  // The same for changes only inside `areas`; contexts that present no
  // rectangles apart present their union.
  virtual base::Result<void> PresentAreas(std::span<const image::Rectangle> areas) {
    image::Rectangle all;
    for (const image::Rectangle& r : areas) all = all.Union(r);
    return PresentChanged(all);
  }
  // Checks the target against the window's size.
  virtual base::Result<void> Refresh() = 0;
  virtual void Release() = 0;
  virtual base::Result<gpu::internal::driver::RenderTarget*> RenderTarget() = 0;
  virtual void Unlock() = 0;
};

// What the input method knows of the focused editor; compose is {-1, -1}
// when nothing is being composed.
struct editorState {
  input::EditorState state;
  key::Range compose{-1, -1};
  bool operator==(const editorState&) const = default;

  // The runes of r (in either order) became text: the selection, the
  // composition and the snippet follow.
  void Replace(key::Range r, std::string_view text);
  // Rune offsets to the UTF-16 offsets of system input methods and back;
  // -1 stays -1.
  int UTF16Index(int runes) const;
  int RunesIndex(int chars) const;
  // The window pixel under the caret's foot, where input methods put their
  // composition and candidates.
  image::Point CaretPoint() const;
};

// A frame request from the driver; Sync: the size may have changed, refresh
// the rendering target first.
struct frameEvent {
  FrameEvent Frame;
  bool Sync = false;
};

// What a driver hands the Window: window events and raw input.
using nativeEvent = std::variant<frameEvent, WakeupEvent, DestroyEvent, ConfigEvent, ViewEvent, event::Event>;

class eventLoop;

// The platform window behind a Window.
class driver {
 public:
  virtual ~driver() = default;
  virtual void Configure(std::vector<Option> opts) = 0;
  virtual void EditorStateChanged(const editorState& old, const editorState& now) = 0;
  virtual eventLoop& Loop() = 0;
  virtual base::Result<std::unique_ptr<context>> NewContext() = 0;
  virtual void Perform(system::Action actions) = 0;
  virtual void ReadClipboard() = 0;
  virtual void SetAnimating(bool animating) = 0;
  virtual void SetCursor(pointer::Cursor c) = 0;
  virtual void SetInputHint(key::InputHint h) = 0;
  virtual void ShowTextInput(bool show) = 0;
  virtual void WriteClipboard(std::string mime, std::string data) = 0;
};

// The driver's handle on its Window; called on the window thread.
class callbacks {
 public:
  explicit callbacks(Window::impl* w) : w_(w) {}
  // Stops the program for none.
  void SetDriver(driver* d);
  bool ProcessEvent(const nativeEvent& e);
  // A redraw request reached the window thread.
  void Invalidate();
  // The time for a frame event (steady, see Window::impl::frameNow).
  base::WallTime FrameNow() const;
  // The window's clock, for the driver's own time limits.
  base::Clock& Clock() const;
  // When the next frame is due while frames are wanted (SetAnimating); the
  // driver tells it when each frame starts, on its own clock.
  framePacer& Pacer();
  editorState EditorState() const;
  void SetEditorSelection(key::Range r);
  void SetComposingRegion(key::Range r);
  void EditorReplace(key::Range r, std::string_view text);
  // Replaces the selection and puts the caret after the text.
  void EditorInsert(std::string_view text);
  std::pair<system::Action, bool> ActionAt(f32::Point p) const;

 private:
  friend class eventLoop;
  Window::impl* w_;
};

// The hand-over between the window thread and the program's task. One per
// native window, made on its thread. All waiting is on one mutex and
// condition variable (no atomic waits: they can lose wake-ups on some
// platforms' standard libraries).
class eventLoop : public std::enable_shared_from_this<eventLoop> {
 public:
  // wakeup interrupts the window thread's native wait; it is called with the
  // loop's lock held and must not block or call back.
  eventLoop(callbacks* win, std::function<void()> wakeup);

  // --- window thread ---
  // Processes a native event into the Window and delivers what is due.
  bool ProcessEvent(const nativeEvent& e);
  // Delivers pending events to the program until none is left.
  void FlushEvents();
  // The wake-up message: serves queued requests, then delivers.
  void Wakeup();
  // The program took the DestroyEvent: the driver's thread may end.
  bool Done() const;
  bool OnWindowThread() const { return std::this_thread::get_id() == thread_; }

  // --- program's task ---
  app::Event Event();

  // --- any thread ---
  // Posts at most one wake-up until the window thread served it.
  void Invalidate();
  // Runs f on the window thread and waits; after the window ended runs f on
  // the caller. ErrWindowThread on the window thread.
  base::Result<void> Run(std::function<void()> f);

 private:
  struct job {
    std::function<void()> f;
    bool done = false;
  };
  // A marker offered after the program took an event: taking it means the
  // program came back for more.
  struct flushEvent {};
  using offer = std::variant<app::Event, flushEvent>;

  void deliverEvent(app::Event e);
  // Serves one queued request if any; with mu_ held (released around work).
  bool serveOne(std::unique_lock<std::mutex>& lk);
  void frame(uint64_t seq, op::Ops& ops);
  void ack();
  void close();

  callbacks* const win_;
  const std::function<void()> wakeup_;
  const std::thread::id thread_;
  bool delivering_ = false;  // window thread only: no re-entry

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // All below guarded by mu_.
  std::optional<offer> offer_;  // waiting for the program
  bool offerTaken_ = false;
  bool inDeliver_ = false;  // the window thread waits in deliverEvent
  bool immediateInvalidate_ = false;
  bool invalidatePending_ = false;
  std::shared_ptr<job> func_;    // one queued function
  uint64_t frameSeq_ = 0;        // of the last FrameEvent offered
  uint64_t acceptSeq_ = 0;       // the frame the window thread accepts now; 0: none
  op::Ops* frameOps_ = nullptr;  // handed back, not yet taken
  bool acked_ = false;
  bool closed_ = false;  // DestroyEvent processed: nothing is served any more
  bool destroyTaken_ = false;
  std::optional<DestroyEvent> destroyed_;

  friend class callbacks;
  friend struct Window::impl;
};

// Starts a driver's window thread, which runs body(created), and returns it
// once body called created() (its native window is made, or failed to be)
// or returned without calling it. The driver's creation is then over before
// the Window goes on, as its calls expect; created() may be called again.
// A thread the system cannot make throws std::system_error, body unrun.
template <typename Body>
std::jthread startWindowThread(Body body) {
  struct handshake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  // guarded by mu
  } h;
  std::jthread t = base::StartThread([&h, body = std::move(body)]() mutable {
    // The handshake lives on the starter's stack: touched once, and never
    // after the starter may have gone on.
    bool told = false;
    auto tell = [&] {
      if (std::exchange(told, true)) return;
      std::lock_guard lk(h.mu);
      h.ready = true;
      h.cv.notify_all();
    };
    body(std::function<void()>(tell));
    tell();
  });
  std::unique_lock lk(h.mu);
  h.cv.wait(lk, [&] { return h.ready; });
  return t;
}

}  // namespace ruvo::app
