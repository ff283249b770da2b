// The window runtime: every top-level window of the program (but the
// stand-alone message window, msgdialog.h) is described by a windowSpec,
// built by a kind-specific runner into a windowBody, and run to its end by
// runWindow on a task of its own: the toolkit window, its registration under
// its kind, its theme kept in step with the hub's look, its frames, a
// dialog's height following its content, and its one-time move into the work
// area of the monitor it is on.
//
// A runner, as the hub writes one:
//
//   void App::runAboutWindow() {
//     windows.runWindow({ui::WindowAbout, "About kavrin", growableSize(420, 460, 460), false, false},
//                       [this](ruvo::app::Window& w) {
//                         auto st = std::make_shared<aboutState>();  // lives as long as the body
//                         windowBody b;
//                         b.frame = [this, st, &w](ruvo::layout::Context gtx, const ui::Theme& th) {
//                           st->Update(gtx);                          // drain input
//                           if (st->closeClicked) (void)w.Perform(ruvo::system::ActionClose);
//                           return aboutStyle{th, *st}.Layout(gtx);   // lay out, return the size
//                         };
//                         b.onDestroy = [this] { refreshConfigWindow(); };
//                         return b;
//                       });
//   }
//   ... windows.openWindow(ui::WindowAbout, [this] { runAboutWindow(); });
//
// Lifetimes: runWindow owns its toolkit window (a shared_ptr) and the
// registry refers to it weakly. The `Window&` handed to build is valid for
// the whole body (frame, shown, onDestroy) and must not be kept beyond it;
// other tasks reach an open window only through the registry (Get gives a
// shared reference, so the window outlives their call) or the runtime's
// raiseIfOpen, refreshIfOpen and invalidate functions. Keep no raw pointer
// to a window anywhere else.
//
// Threads: runWindow and everything a body does run on the window's task;
// openWindow, raiseIfOpen, refreshIfOpen and the redraw requests may be
// called from any task (also from a body, for other windows) and never wait
// for a window's task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/app/window.h"
#include "ruvo/layout/layout.h"
#include "server/internal/ui/kit/registry.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin {

// Lengths in dp.
struct windowSize {
  float width = 0, height = 0;
  float minWidth = 0, minHeight = 0;  // growable windows only
  bool fixed = false;                 // minimum = maximum = size
};

windowSize fixedSize(float w, float h);
// Never narrower than it opens.
windowSize growableSize(float w, float h, float minH);

struct windowSpec {
  ui::WindowKind kind = ui::WindowConfig;
  std::string title;
  windowSize size;
  bool scale = false;      // text follows the theme's FontScale
  bool fitHeight = false;  // the height follows the content every frame
  // The window this one is a dialog of, when that one is open: kept above
  // it and opened centred on it.
  std::optional<ui::WindowKind> owner;

  // Title, then MaxSize, MinSize and Size for a fixed size, else Size and
  // MinSize.
  std::vector<ruvo::app::Option> options() const;
};

struct windowBody {
  // Drains the frame's input, acts on it and lays the frame out; the height
  // it returns sizes a fitted window. The theme is the window's own (a body
  // may zoom its text).
  std::function<ruvo::layout::Dimensions(ruvo::layout::Context, ui::Theme&)> frame;
  // Once: after the first frame was handed over, or at the end if none was.
  std::function<void()> shown;
  // Once, after the window is gone.
  std::function<void()> onDestroy;
};

// A window's close request, performed once however many frames ask for it
// before the window is gone (copies share the once); an empty one does
// nothing.
std::function<void()> closeOnce(std::function<void()> close);

// Resizes a fitted window to its content: nothing for an empty height or
// metric, or when the height in dp equals *applied; else MinSize, MaxSize
// and Size of (widthDp, height) in one call, remembered in *applied.
void fitDialogHeight(ruvo::app::Window& w, int contentPx, float* applied, float widthDp,
                     const ruvo::unit::Metric& m);

// The one-time placement: for a valid native view of this platform, moves
// the window into its monitor's work area on the window's thread (a failure
// is logged) and returns true; any other view gives false.
bool keepOnScreen(ruvo::app::Window& w, const ruvo::app::ViewEvent& v);

// The native view of the main window (WindowConfig) while one is open, for
// windows outside any runtime (the notices) that open centred on it.
std::optional<ruvo::app::ViewEvent> mainWindowView();

class windowRuntime {
 public:
  // `effectiveMode` gives the hub's look (light or dark) when asked; it is
  // asked once per frame of each window.
  windowRuntime(ui::WindowRegistry& registry, std::function<ui::ThemeMode()> effectiveMode,
                ruvo::app::Platform platform = ruvo::app::Platform::Default());
  // Closes the windows it started and waits for their tasks.
  ~windowRuntime();
  windowRuntime(const windowRuntime&) = delete;
  windowRuntime& operator=(const windowRuntime&) = delete;

  // Runs one window to its end on the calling task. Returns at once when
  // its kind is already open (no native window is made).
  void runWindow(const windowSpec& spec, const std::function<windowBody(ruvo::app::Window&)>& build);
  // Raises the open window of the kind, else starts `run` on a new task.
  // False when the system had no thread for the task (logged): `run` never
  // runs, and the window does not open.
  bool openWindow(ui::WindowKind kind, std::function<void()> run);
  // True when the kind is open (its window is raised).
  bool raiseIfOpen(ui::WindowKind kind);
  // Raises the open window of the kind and asks it for a frame; false when
  // none is open.
  bool refreshIfOpen(ui::WindowKind kind);
  // Asks the open window of the kind, if any, for a frame.
  void invalidate(ui::WindowKind kind);
  // Asks the Input Testing window for a frame that shows a device's input:
  // it is drawn at input's pace (see Window::InvalidateInput).
  void invalidateTesting();
  void invalidateSettings();

  // A theme for the hub's look.
  std::unique_ptr<ui::Theme> theme();
  // The same theme while the hub's look is unchanged, else a new one.
  std::unique_ptr<ui::Theme> refreshTheme(std::unique_ptr<ui::Theme> current);

  ui::WindowRegistry& registry;

 private:
  // Calls `f` on the open window of the kind; false when none is open.
  bool withWindow(ui::WindowKind kind, const std::function<void(ruvo::app::Window&)>& f);

  std::function<ui::ThemeMode()> mode_;
  ruvo::app::Platform platform_;
  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last act
  };
  std::vector<task> tasks_;  // guarded by mu_
  // The native views of the open windows, for their dialogs.
  std::map<ui::WindowKind, ruvo::app::ViewEvent> views_;  // guarded by mu_
};

// The program's name, class and icon for the desktop, on every window.
std::vector<ruvo::app::Option> programIdentity();

}  // namespace kavrin
