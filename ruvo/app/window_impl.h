// The Window's state, shared by the window code and the event loop. Private
// to the package.
//
// Everything here is touched only on the window thread (before the native
// window exists, only on the program's task), except `inv`, which other
// threads reach through Invalidate, Option, Perform and Run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ruvo/app/driver.h"
#include "ruvo/app/window.h"

namespace ruvo::app {

// The part of a window other threads may reach. Shared with the redraw
// timer, whose callback may outlive the Window.
struct invState {
  std::mutex mu;
  // Guarded by mu: a redraw request may reach the driver (cleared by the
  // first request, set again when the window caught up with its events).
  bool mayInvalidate = false;
  // Guarded by mu: the window's loop; none before creation. It stays after
  // the end, closed.
  std::shared_ptr<eventLoop> loop;
  // Guarded by mu: a request since the window thread last looked carried
  // input, so the frame it brings is drawn at input's pace.
  bool input = false;

  void Invalidate(bool forInput);
};

struct Window::impl {
  explicit impl(Platform p) : plat(std::move(p)), cb(this), inv(std::make_shared<invState>()) {}

  // Window thread.
  std::optional<app::Event> nextEvent();
  bool processEvent(const nativeEvent& e);
  void processFrame(op::Ops& ops, const std::function<void()>& ack);
  base::Result<void> validateAndProcess(image::Point size, bool sync, op::Ops& ops,
                                        const std::function<void()>& ack);
  void destroyGPU();
  bool routerWakeup();
  void setNextFrame(base::WallTime t);
  // Marks the next frame as input's when a redraw request carried input.
  void takeInput();
  // The time of a frame: the steady clock's time since the window was made,
  // from the wall time then, so that setting the wall clock neither stalls
  // nor rushes animations and redraws.
  base::WallTime frameNow() const { return startWall + (plat.clock->SteadyNow() - startSteady); }
  void updateAnimation();
  void updateState();
  void updateCursor();
  // Whether the focus moved.
  bool moveFocus(key::FocusDirection dir);
  // Hands the input held during a frame to the router.
  void releaseHeldInput();
  void configure(std::vector<app::Option> opts);

  // Program's task.
  void init();

  Window* owner = nullptr;
  Platform plat;
  base::WallTime startWall;
  base::SteadyTime startSteady;
  callbacks cb;
  bool created = false;  // program's task: Event has begun the creation
  // Program's task: the window's end when it got no thread (the system had
  // none left); every Event gives it, as a closed window's loop does.
  std::optional<DestroyEvent> noThread;
  // Other threads may configure or raise the window before and while it is
  // being created (a registry hands it out from then on): until the native
  // window exists, their options and actions wait here.
  std::mutex initMu;
  bool live = false;                           // guarded by initMu: the native window exists
  std::vector<app::Option> initialOpts;        // guarded by initMu
  std::vector<system::Action> initialActions;  // guarded by initMu

  std::unique_ptr<context> ctx;
  std::unique_ptr<gpu::GPU> gpu;
  // Lost devices since the last frame that rendered.
  int lostInARow = 0;

  base::TimerHandle timer;
  framePacer pacer;
  bool animating = false;
  bool hasNextFrame = false;
  base::WallTime nextFrame;
  image::Rectangle viewport;
  unit::Metric metric;
  input::Router queue;
  // The program's task uses the router while it holds a frame; input that
  // comes meanwhile (from a function another task runs here, or a native
  // message one sends) waits here for the frame's end.
  std::vector<event::Event> heldInput;
  std::optional<image::Rectangle> heldReveal;
  // A configuration change's router wake-up, held while a frame is out.
  bool heldWakeup = false;
  pointer::Cursor cursor = pointer::CursorDefault;

  struct {
    op::Ops ops;            // the title bar's recording
    bool enabled = false;   // the Decorated option as the program asked for it
    app::Config config;     // the driver's last reported configuration
    unit::Dp height;        // title-bar height measured at creation
    int currentHeight = 0;  // title-bar height of the last frame, pixels
  } decorations;
  // The wrapper of every frame: the program's list under its offset, then
  // the title bar.
  op::Ops frameOps;
  // The frame of a program that did not hand one back.
  op::Ops emptyOps;
  bool nocontext = false;
  editorState imeState;

  driver* drv = nullptr;
  std::optional<base::Error> gpuErr;
  std::shared_ptr<invState> inv;

  struct {
    bool wakeup = false;
    std::optional<ConfigEvent> cfg;
    std::optional<ViewEvent> view;
    std::optional<frameEvent> frame;
    bool framePending = false;
    std::optional<DestroyEvent> destroy;
  } coalesced;

  struct {
    bool sync = false;
    image::Point size;
    image::Point off;
    op::CallOp deco;
  } lastFrame;

  // The window thread, joined when the Window goes.
  std::jthread thread;
};

}  // namespace ruvo::app
