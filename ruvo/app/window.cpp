#include "ruvo/app/window.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ruvo/app/driver.h"
#include "ruvo/app/window_impl.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/ops/ops.h"

namespace ruvo::app {

namespace {

using internal::fatal::Fatal;

// A device that is lost again right after being made is not coming back.
constexpr int kMaxDeviceLostInARow = 3;
constexpr image::NRGBA kClearColor{255, 255, 255, 255};
constexpr unit::Dp kScrollFocusStep{50};

image::Point dpPoint(const unit::Metric& m, unit::Dp w, unit::Dp h) { return {m.Dp(w), m.Dp(h)}; }

}  // namespace

std::string String(WindowMode m) {
  switch (m) {
    case Windowed:
      return "windowed";
    case Fullscreen:
      return "fullscreen";
    case Minimized:
      return "minimized";
    case Maximized:
      return "maximized";
  }
  return "";
}

std::string String(Orientation o) {
  switch (o) {
    case AnyOrientation:
      return "any";
    case LandscapeOrientation:
      return "landscape";
    case PortraitOrientation:
      return "portrait";
  }
  return "";
}

Option Size(unit::Dp w, unit::Dp h) {
  return [=](const unit::Metric& m, Config& c) {
    c.Mode = Windowed;
    c.Size = dpPoint(m, w, h);
  };
}
Option MinSize(unit::Dp w, unit::Dp h) {
  return [=](const unit::Metric& m, Config& c) { c.MinSize = dpPoint(m, w, h); };
}
Option MaxSize(unit::Dp w, unit::Dp h) {
  return [=](const unit::Metric& m, Config& c) { c.MaxSize = dpPoint(m, w, h); };
}
Option Title(std::string t) {
  return [t = std::move(t)](const unit::Metric&, Config& c) { c.Title = t; };
}
Option AppName(std::string name, std::string cls) {
  return [name = std::move(name), cls = std::move(cls)](const unit::Metric&, Config& c) {
    c.AppName = name;
    c.AppClass = cls;
  };
}
Option Icon(std::vector<IconImage> sizes) {
  auto icon = std::make_shared<const std::vector<IconImage>>(std::move(sizes));
  return [icon](const unit::Metric&, Config& c) { c.Icon = icon; };
}
Option DialogOf(const ViewEvent& owner) {
  uintptr_t h = 0;
  if (const auto* x = std::get_if<X11ViewEvent>(&owner)) h = x->Window;
  if (const auto* w = std::get_if<Win32ViewEvent>(&owner)) h = w->HWND;
  return [h](const unit::Metric&, Config& c) { c.Owner = h; };
}
Option Decorated(bool enabled) {
  return [=](const unit::Metric&, Config& c) { c.Decorated = enabled; };
}
Option DecorationColors(image::NRGBA bg, image::NRGBA fg) {
  auto colors = std::make_shared<const decorationColors>(decorationColors{bg, fg});
  return [=](const unit::Metric&, Config& c) { c.decoColors = colors; };
}
Option ModeOption(WindowMode mode) {
  return [=](const unit::Metric&, Config& c) { c.Mode = mode; };
}
Option decoHeightOption(unit::Dp h) {
  return [=](const unit::Metric&, Config& c) { c.decoHeight = h; };
}

bool Valid(const ViewEvent& v) {
  return std::visit([](const auto& e) { return e.Valid(); }, v);
}

// ---- Program side ---------------------------------------------------------

Window::Window(Platform p) : d_(std::make_unique<impl>(std::move(p))) {
  d_->owner = this;
  if (d_->plat.clock == nullptr) d_->plat.clock = &base::Clock::Real();
  d_->startWall = d_->plat.clock->Now();
  d_->startSteady = d_->plat.clock->SteadyNow();
}

Window::~Window() {
  if (d_->created) {
    std::shared_ptr<eventLoop> loop;
    {
      std::lock_guard lk(d_->inv->mu);
      loop = d_->inv->loop;
    }
    if (loop != nullptr) {
      // Close the native window and let its thread deliver the end.
      (void)Perform(system::ActionClose);
      while (!std::holds_alternative<DestroyEvent>(loop->Event())) {
      }
    }
  }
  if (d_->thread.joinable()) d_->thread.join();
  if (d_->timer != nullptr) d_->timer->Stop();
}

app::Event Window::Event() {
  if (!d_->created) d_->init();
  std::shared_ptr<eventLoop> loop;
  {
    std::lock_guard lk(d_->inv->mu);
    loop = d_->inv->loop;
  }
  if (loop == nullptr) {
    if (d_->noThread) return *d_->noThread;
    Fatal("window initialization failed without a DestroyEvent");
  }
  return loop->Event();
}

base::Result<void> Window::Option(std::vector<app::Option> opts) {
  if (opts.empty()) return base::Ok();
  {
    std::lock_guard lk(d_->initMu);
    if (!d_->live) {
      for (auto& o : opts) d_->initialOpts.push_back(std::move(o));
      return base::Ok();
    }
  }
  return Run([&] { d_->configure(std::move(opts)); });
}

base::Result<void> Window::Perform(system::Action actions) {
  static constexpr std::pair<system::Action, WindowMode> kModes[] = {
      {system::ActionMinimize, Minimized},
      {system::ActionMaximize, Maximized},
      {system::ActionUnmaximize, Windowed},
      {system::ActionFullscreen, Fullscreen},
  };
  std::vector<app::Option> modes;
  for (const auto& [a, mode] : kModes) {
    if (!actions.Contain(a)) continue;
    modes.push_back(ModeOption(mode));
    actions.v &= ~a.v;
  }
  if (auto r = Option(std::move(modes)); !r) return r;
  if (actions.v == 0) return base::Ok();
  {
    std::lock_guard lk(d_->initMu);
    if (!d_->live) {
      d_->initialActions.push_back(actions);
      return base::Ok();
    }
  }
  return Run([&] {
    if (d_->drv != nullptr) d_->drv->Perform(actions);
  });
}

void Window::Invalidate() { d_->inv->Invalidate(false); }

void Window::InvalidateInput() { d_->inv->Invalidate(true); }

void invState::Invalidate(bool forInput) {
  std::lock_guard lk(mu);
  if (loop == nullptr) return;
  // A request that finds one on its way still marks the frame as input's.
  input = input || forInput;
  if (!mayInvalidate) return;
  mayInvalidate = false;
  loop->Invalidate();
}

base::Result<void> Window::Run(std::function<void()> f) {
  std::shared_ptr<eventLoop> loop;
  {
    std::lock_guard lk(d_->inv->mu);
    loop = d_->inv->loop;
  }
  if (loop == nullptr) {
    f();
    return base::Ok();
  }
  return loop->Run(std::move(f));
}

void Window::impl::init() {
  created = true;
  // The title bar is drawn by the system or the window manager on every
  // platform here, so it takes no height of the program's.
  decorations.height = unit::Dp(0);
  std::vector<app::Option> opts{app::Size(unit::Dp(800), unit::Dp(600)), app::Title("Ruvo"),
                                app::Decorated(true), decoHeightOption(decorations.height)};
  {
    std::lock_guard lk(initMu);
    for (auto& o : initialOpts) opts.push_back(std::move(o));
    initialOpts.clear();
  }
  Config cnf;
  for (const auto& o : opts) o(unit::Metric{}, cnf);
  nocontext = cnf.CustomRenderer;
  decorations.enabled = cnf.Decorated;
  imeState.compose = {-1, -1};
  try {
    thread = plat.newWindow(cb, std::move(opts));
  } catch (const std::system_error& err) {
    // Without its thread the window never exists: it ends as one whose
    // creation failed. What others asked of it meanwhile stays unasked.
    noThread = DestroyEvent{base::Error::WithCause(
        fmt::format("app: no thread for the window: {}", err.what()), base::ErrNoThread)};
    return;
  }
  // What other threads asked for meanwhile goes to the native window, in
  // order (options before actions, as at creation), until nothing is left.
  for (;;) {
    std::vector<app::Option> late;
    std::vector<system::Action> actions;
    {
      std::lock_guard lk(initMu);
      if (initialOpts.empty() && initialActions.empty()) {
        live = true;
        return;
      }
      late.swap(initialOpts);
      actions.swap(initialActions);
    }
    if (!late.empty()) (void)owner->Run([&] { configure(std::move(late)); });
    for (auto a : actions) {
      (void)owner->Run([&] {
        if (drv != nullptr) drv->Perform(a);
      });
    }
  }
}

layout::Context NewContext(op::Ops& ops, const FrameEvent& e) {
  ops.Reset();
  image::Point size = e.Size;
  const auto& in = e.Insets;
  if (in.Top.V != 0 || in.Bottom.V != 0 || in.Left.V != 0 || in.Right.V != 0) {
    op::Offset({e.Metric.Dp(in.Left), e.Metric.Dp(in.Top)}).Add(ops);
    size.X -= e.Metric.Dp(in.Left) + e.Metric.Dp(in.Right);
    size.Y -= e.Metric.Dp(in.Top) + e.Metric.Dp(in.Bottom);
  }
  layout::Context gtx;
  gtx.Constraints = layout::Exact(size);
  gtx.Metric = e.Metric;
  gtx.Now = e.Now;
  gtx.Source = e.Source;
  gtx.Ops = &ops;
  return gtx;
}

void Main() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  for (;;) cv.wait(lk);
}

// ---- Driver side ----------------------------------------------------------

void callbacks::SetDriver(driver* d) {
  if (d == nullptr) Fatal("nil driver");
  w_->drv = d;
  std::lock_guard lk(w_->inv->mu);
  w_->inv->loop = d->Loop().shared_from_this();
}

bool callbacks::ProcessEvent(const nativeEvent& e) { return w_->processEvent(e); }

void callbacks::Invalidate() {
  w_->takeInput();
  w_->setNextFrame(base::WallTime{});
  w_->updateAnimation();
  w_->processEvent(WakeupEvent{});
}

base::WallTime callbacks::FrameNow() const { return w_->frameNow(); }

base::Clock& callbacks::Clock() const { return *w_->plat.clock; }

framePacer& callbacks::Pacer() { return w_->pacer; }

editorState callbacks::EditorState() const { return w_->imeState; }

void callbacks::SetEditorSelection(key::Range r) {
  w_->imeState.state.Selection.Range = r;
  if (w_->drv != nullptr) w_->drv->Loop().ProcessEvent(event::Event(key::SelectionEvent(r)));
}

void callbacks::SetComposingRegion(key::Range r) { w_->imeState.compose = r; }

std::pair<system::Action, bool> callbacks::ActionAt(f32::Point p) const { return w_->queue.ActionAt(p); }

bool Window::impl::processEvent(const nativeEvent& ev) {
  if (const auto* fe = std::get_if<frameEvent>(&ev)) {
    frameEvent e = *fe;
    if (e.Frame.Size.X == 0 && e.Frame.Size.Y == 0) Fatal("internal error: zero-sized Draw");
    metric = e.Frame.Metric;
    hasNextFrame = false;
    e.Frame.Source = input::Source(&queue);
    const auto& in = e.Frame.Insets;
    const image::Rectangle vp{{metric.Dp(in.Left), metric.Dp(in.Top)},
                              {e.Frame.Size.X - metric.Dp(in.Right), e.Frame.Size.Y - metric.Dp(in.Bottom)}};
    if (vp.Dx() < viewport.Dx() || vp.Dy() < viewport.Dy()) {
      if (coalesced.framePending) {
        heldReveal = vp;
      } else {
        queue.RevealFocus(vp);
      }
    }
    viewport = vp;
    decorations.ops.Reset();
    // The title bar is recorded here when the toolkit draws it; the system
    // or window manager draws it on the platforms so far.
    op::MacroOp m = op::Record(decorations.ops);
    lastFrame.deco = m.Stop();
    lastFrame.size = e.Frame.Size;
    // Until a frame is drawn: a refresh asked for by a frame that a later
    // one replaced is still due.
    lastFrame.sync = lastFrame.sync || e.Sync;
    lastFrame.off = {};
    e.Frame.Size = e.Frame.Size.Sub(lastFrame.off);
    coalesced.frame = std::move(e);
    return true;
  }
  if (std::holds_alternative<WakeupEvent>(ev)) {
    coalesced.wakeup = true;
    return true;
  }
  if (const auto* de = std::get_if<DestroyEvent>(&ev)) {
    DestroyEvent e = *de;
    if (gpuErr) e.Err = gpuErr;
    destroyGPU();
    std::shared_ptr<eventLoop> loop;
    {
      // The loop stays: it answers Event with the end, and Invalidate and Run
      // see that it is closed.
      std::lock_guard lk(inv->mu);
      inv->mayInvalidate = false;
      loop = inv->loop;
    }
    drv = nullptr;
    if (timer != nullptr) {
      timer->Stop();
      timer.reset();
    }
    if (loop != nullptr) loop->close();
    coalesced.destroy = std::move(e);
    return true;
  }
  if (const auto* ce = std::get_if<ConfigEvent>(&ev)) {
    const bool wasFocused = decorations.config.Focused;
    decorations.config = ce->Config;
    ConfigEvent e = *ce;
    e.Config.Size.Y -= decorations.currentHeight;
    e.Config.Decorated = decorations.enabled || ce->Config.Decorated;
    coalesced.cfg = std::move(e);
    if (ce->Config.Focused != wasFocused) {
      if (coalesced.framePending) {
        heldInput.push_back(key::FocusEvent{ce->Config.Focused});
        return true;
      }
      queue.Queue(event::Event(key::FocusEvent{ce->Config.Focused}));
    }
    // The program's task reads the router while it holds a frame: the
    // wake-up waits for the frame to end, as the input does.
    if (coalesced.framePending) {
      heldWakeup = true;
      return true;
    }
    return routerWakeup();
  }
  if (const auto* ve = std::get_if<ViewEvent>(&ev)) {
    coalesced.view = *ve;
    if (!Valid(*ve) && gpu != nullptr) {
      (void)ctx->Lock();
      gpu->Release();
      ctx->Unlock();
      gpu.reset();
    }
    return true;
  }
  const auto& e = std::get<event::Event>(ev);
  if (coalesced.framePending) {
    heldInput.push_back(e);
    return true;
  }
  std::optional<key::FocusDirection> dir;
  if (const auto* k = std::get_if<key::Event>(&e);
      k != nullptr && k->Name == key::NameTab && k->State == key::State::Press) {
    if (k->Modifiers.v == 0) dir = key::FocusForward;
    if (k->Modifiers == key::ModShift) dir = key::FocusBackward;
  }
  bool taken = false;
  if (dir) {
    taken = queue.Queue(input::SystemEvent{e});
  } else {
    queue.Queue(e);
  }
  bool handled = routerWakeup();
  // Whether a handler took the Tab itself, not whether events wait: the focus
  // events of a Tab just before it still wait for their frame, and a Tab
  // that then did nothing left the focus one control short (a quick Tab,
  // Tab, Return on the main window pressed the power button).
  if (dir && !taken) handled = moveFocus(*dir) || handled;
  // Input that changes what the window shows is drawn at input's pace.
  if (handled) pacer.Input();
  updateCursor();
  return handled;
}

std::optional<app::Event> Window::impl::nextEvent() {
  if (coalesced.framePending) {
    // The program went on without handing its frame back: draw it empty.
    processFrame(emptyOps, nullptr);
  }
  const bool wakeup = std::exchange(coalesced.wakeup, false);
  if (coalesced.view) return app::Event(*std::exchange(coalesced.view, std::nullopt));
  if (coalesced.destroy) {
    // Moved straight into the event: g++ 12 at -O1 takes a DestroyEvent
    // moved out through std::exchange's temporary for one read before it
    // was written (-Wmaybe-uninitialized).
    app::Event e(std::move(*coalesced.destroy));
    coalesced.destroy.reset();
    coalesced.cfg.reset();
    coalesced.frame.reset();
    coalesced.view.reset();
    return e;
  }
  if (coalesced.cfg) return app::Event(*std::exchange(coalesced.cfg, std::nullopt));
  if (coalesced.frame) {
    coalesced.framePending = true;
    return app::Event(std::exchange(coalesced.frame, std::nullopt)->Frame);
  }
  if (wakeup) return app::Event(WakeupEvent{});
  {
    std::lock_guard lk(inv->mu);
    inv->mayInvalidate = drv != nullptr;
  }
  // Input asked for while the last request was served brought no request
  // of its own: the frame that one wants carries it.
  takeInput();
  return std::nullopt;
}

void Window::impl::takeInput() {
  bool in = false;
  {
    std::lock_guard lk(inv->mu);
    in = std::exchange(inv->input, false);
  }
  if (in) pacer.Input();
}

// ---- Frames ---------------------------------------------------------------

void Window::impl::processFrame(op::Ops& ops, const std::function<void()>& ack) {
  coalesced.framePending = false;
  if (drv == nullptr) {
    if (ack) ack();
    return;
  }
  frameOps.Reset();
  auto t = op::Offset(lastFrame.off).Push(frameOps);
  internal::ops::AddCall(frameOps.Internal, &ops.Internal, internal::ops::PC{},
                         internal::ops::PCFor(ops.Internal));
  t.Pop();
  lastFrame.deco.Add(frameOps);
  if (auto r = validateAndProcess(lastFrame.size, std::exchange(lastFrame.sync, false), frameOps, ack); !r) {
    destroyGPU();
    gpuErr = r.error();
    drv->Perform(system::ActionClose);
    return;
  }
  updateState();
  updateCursor();
  releaseHeldInput();
}

void Window::impl::releaseHeldInput() {
  if (auto vp = std::exchange(heldReveal, std::nullopt)) queue.RevealFocus(*vp);
  if (std::exchange(heldWakeup, false)) routerWakeup();
  if (heldInput.empty()) return;
  std::vector<event::Event> held;
  held.swap(heldInput);
  for (auto& e : held) processEvent(nativeEvent(std::move(e)));
  held.clear();
  // The list keeps its room for the next frame.
  if (heldInput.empty()) heldInput.swap(held);
}

base::Result<void> Window::impl::validateAndProcess(image::Point size, bool sync, op::Ops& ops,
                                                    const std::function<void()>& ack) {
  // The program's task waits for this; it goes out exactly once, before the
  // present, whatever happens.
  struct acker {
    const std::function<void()>& f;
    bool sent = false;
    void send() {
      if (!sent && f) f();
      sent = true;
    }
    ~acker() { send(); }
  } acknowledge{ack};
  // A lost device is made again, but not for ever.
  auto lost = [&](const base::Error& err) {
    if (!base::Is(err, gpu::ErrDeviceLost)) return false;
    return ++lostInARow <= kMaxDeviceLostInARow;
  };
  for (;;) {
    if (gpu == nullptr && !nocontext && ctx == nullptr) {
      auto c = drv->NewContext();
      if (!c) return base::Fail(c.error());
      ctx = std::move(*c);
      if (auto r = ctx->Lock(); !r) {
        destroyGPU();
        return r;
      }
      sync = true;
    }
    if (sync && ctx != nullptr) {
      if (auto r = ctx->Refresh(); !r) {
        if (base::Is(r.error(), errOutOfDate)) return base::Ok();
        destroyGPU();
        if (lost(r.error())) continue;
        return r;
      }
    }
    if (gpu == nullptr && !nocontext) {
      auto g = plat.newGPU(ctx->API());
      if (!g) {
        ctx->Unlock();
        destroyGPU();
        return base::Fail(g.error());
      }
      gpu = std::move(*g);
    }
    if (gpu != nullptr) {
      gpu->Clear(kClearColor);
      auto rt = ctx->RenderTarget();
      base::Result<void> r = rt ? gpu->Frame(ops, *rt, size) : base::Result<void>(base::Fail(rt.error()));
      if (!r) {
        ctx->Unlock();
        if (base::Is(r.error(), errOutOfDate)) {
          // The context was let go above: take it again before the retry.
          if (auto l = ctx->Lock(); !l) {
            destroyGPU();
            return l;
          }
          sync = true;
          continue;
        }
        destroyGPU();
        if (lost(r.error())) continue;
        return r;
      }
      lostInARow = 0;
    }
    break;
  }
  // A list that breaks the op-list contract is read as far as it goes; the
  // renderer has drawn what it could of it.
  (void)queue.Frame(ops);
  acknowledge.send();
  // A new or refreshed surface, or one the window system lost (exposed
  // again), shows whole.
  if (gpu == nullptr) return base::Ok();
  if (sync) return ctx->PresentChanged(image::Rectangle{{}, size});
  return ctx->PresentAreas(gpu->ChangedAreas());
}

void Window::impl::destroyGPU() {
  if (gpu != nullptr) {
    (void)ctx->Lock();
    gpu->Release();
    ctx->Unlock();
    gpu.reset();
  }
  if (ctx != nullptr) {
    ctx->Release();
    ctx.reset();
  }
}

// ---- Router exchange and timing --------------------------------------------

bool Window::impl::routerWakeup() {
  auto [t, wanted] = queue.WakeupTime();
  if (wanted) {
    setNextFrame(t);
    updateAnimation();
  }
  return wanted;
}

void Window::impl::updateState() {
  switch (queue.TextInputState()) {
    case input::TextInputClose:
      drv->ShowTextInput(false);
      break;
    case input::TextInputOpen:
      drv->ShowTextInput(true);
      break;
    default:
      break;
  }
  if (auto [hint, changed] = queue.TextInputHint(); changed) drv->SetInputHint(hint);
  if (auto w = queue.WriteClipboard()) drv->WriteClipboard(std::move(w->first), std::move(w->second));
  if (queue.ClipboardRequested()) drv->ReadClipboard();
  if (auto st = queue.EditorState(); st != imeState.state) {
    const editorState old = imeState;
    imeState.state = st;
    drv->EditorStateChanged(old, imeState);
  }
  routerWakeup();
  updateAnimation();
}

void Window::impl::updateCursor() {
  const pointer::Cursor c = queue.Cursor();
  if (c == cursor || drv == nullptr) return;
  cursor = c;
  drv->SetCursor(c);
}

void Window::impl::setNextFrame(base::WallTime t) {
  if (!hasNextFrame || t < nextFrame) {
    nextFrame = t;
    hasNextFrame = true;
  }
}

void Window::impl::updateAnimation() {
  if (drv == nullptr) return;
  const base::WallTime now = frameNow();
  const bool animate = hasNextFrame && nextFrame <= now;
  if (hasNextFrame && !animate) {
    if (timer != nullptr) timer->Stop();
    std::weak_ptr<invState> w = inv;
    timer = plat.clock->AfterFunc(nextFrame - now, [w] {
      if (auto s = w.lock()) s->Invalidate(false);
    });
  }
  if (animate != animating) {
    animating = animate;
    drv->SetAnimating(animate);
  }
}

bool Window::impl::moveFocus(key::FocusDirection dir) {
  queue.MoveFocus(dir);
  if (auto [t, wanted] = queue.WakeupTime(); wanted) {
    setNextFrame(t);
    updateAnimation();
    queue.RevealFocus(viewport);
    return true;
  }
  image::Point d;
  switch (dir) {
    case key::FocusRight:
      d = {1, 0};
      break;
    case key::FocusLeft:
      d = {-1, 0};
      break;
    case key::FocusUp:
      d = {0, -1};
      break;
    case key::FocusDown:
      d = {0, 1};
      break;
    default:
      return false;
  }
  const int step = metric.Dp(kScrollFocusStep);
  queue.ScrollFocus({d.X * step, d.Y * step});
  return false;
}

void Window::impl::configure(std::vector<app::Option> opts) {
  if (drv == nullptr) return;
  Config cnf;
  cnf.Decorated = decorations.enabled;
  for (const auto& o : opts) o(metric, cnf);
  decorations.enabled = cnf.Decorated;
  opts.push_back(decoHeightOption(decorations.enabled ? decorations.height : unit::Dp(0)));
  drv->Configure(std::move(opts));
  setNextFrame(base::WallTime{});
  updateAnimation();
}

}  // namespace ruvo::app
