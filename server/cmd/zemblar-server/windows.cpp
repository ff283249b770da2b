// The window runtime: window sizes and options, and the tasks that run the windows.
#include "server/cmd/zemblar-server/windows.h"

#include "base/log.h"
#include "base/threadset.h"
#include "ruvo/io/system/system.h"
#include "ruvo/text/decode.h"
#include "server/cmd/zemblar-server/placement.h"
#include "server/internal/assets/assets.h"

namespace kavrin {

using ruvo::app::Window;
using ruvo::unit::Dp;

windowSize fixedSize(float w, float h) { return {w, h, 0, 0, true}; }

windowSize growableSize(float w, float h, float minH) { return {w, h, w, minH, false}; }

std::vector<ruvo::app::Option> windowSpec::options() const {
  std::vector<ruvo::app::Option> o{ruvo::app::Title(title)};
  if (size.fixed) {
    o.push_back(ruvo::app::MaxSize(Dp(size.width), Dp(size.height)));
    o.push_back(ruvo::app::MinSize(Dp(size.width), Dp(size.height)));
    o.push_back(ruvo::app::Size(Dp(size.width), Dp(size.height)));
  } else {
    o.push_back(ruvo::app::Size(Dp(size.width), Dp(size.height)));
    o.push_back(ruvo::app::MinSize(Dp(size.minWidth), Dp(size.minHeight)));
  }
  return o;
}

std::vector<ruvo::app::Option> programIdentity() {
  static const std::vector<ruvo::app::IconImage> icon = [] {
    std::vector<ruvo::app::IconImage> out;
    for (int size : {48, 128}) {
      auto png = assets::AppIconBluePNG(size);
      if (!png) continue;
      auto img = ruvo::text::decodeBitmap("png", *png);
      if (img == nullptr) continue;
      const ruvo::image::Rectangle r = img->Bounds();
      ruvo::app::IconImage im{r.Dx(), r.Dy(), {}};
      im.RGBA.reserve(size_t(r.Dx()) * size_t(r.Dy()) * 4);
      for (int y = 0; y < r.Dy(); y++) {
        const uint8_t* row = &img->Pix[size_t(y) * size_t(img->Stride)];
        im.RGBA.insert(im.RGBA.end(), row, row + size_t(r.Dx()) * 4);
      }
      out.push_back(std::move(im));
    }
    return out;
  }();
  return {ruvo::app::AppName("zemblar-server", "kavrin"), ruvo::app::Icon(icon)};
}

std::function<void()> closeOnce(std::function<void()> close) {
  auto done = std::make_shared<bool>(false);
  return [close = std::move(close), done] {
    if (*done || !close) return;
    *done = true;
    close();
  };
}

void fitDialogHeight(Window& w, int contentPx, float* applied, float widthDp, const ruvo::unit::Metric& m) {
  if (contentPx <= 0 || m.PxPerDp <= 0) return;
  const float h = float(contentPx) / m.PxPerDp;
  if (h == *applied) return;
  *applied = h;
  (void)w.Option({ruvo::app::MinSize(Dp(widthDp), Dp(h)), ruvo::app::MaxSize(Dp(widthDp), Dp(h)),
                  ruvo::app::Size(Dp(widthDp), Dp(h))});
}

namespace {

std::mutex mainViewMu;
std::optional<ruvo::app::ViewEvent> mainView;  // guarded by mainViewMu

void setMainView(std::optional<ruvo::app::ViewEvent> v) {
  std::lock_guard lk(mainViewMu);
  mainView = std::move(v);
}

}  // namespace

std::optional<ruvo::app::ViewEvent> mainWindowView() {
  std::lock_guard lk(mainViewMu);
  return mainView;
}

bool keepOnScreen(Window& w, const ruvo::app::ViewEvent& v) {
#ifdef _WIN32
  const auto* view = std::get_if<ruvo::app::Win32ViewEvent>(&v);
  if (view == nullptr || !view->Valid()) return false;
  auto move = [&] { return moveIntoWorkArea(view->HWND); };
#else
  const auto* view = std::get_if<ruvo::app::X11ViewEvent>(&v);
  if (view == nullptr || !view->Valid()) return false;
  auto move = [&] { return moveIntoWorkArea(view->Display, view->Window); };
#endif
  base::Result<void> moved;
  auto ran = w.Run([&] { moved = move(); });
  if (!ran) moved = base::Fail(ran.error());
  if (!moved) base::log::Warn("could not keep the window inside the work area", {{"err", moved.error()}});
  return true;
}

namespace {

// Joins the tasks' threads, but for the calling thread's own: a task's state
// that goes with its thread (the captures of its function) may open a
// window, or end the runtime, as it goes, and a thread cannot join itself
// (join throws, and the program would end), so that one is let go and ends
// by itself.
template <typename Task>
void joinTasks(std::vector<Task>& tasks) {
  for (auto& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  tasks.clear();
}

}  // namespace

windowRuntime::windowRuntime(ui::WindowRegistry& reg, std::function<ui::ThemeMode()> effectiveMode,
                             ruvo::app::Platform platform)
    : registry(reg), mode_(std::move(effectiveMode)), platform_(std::move(platform)) {}

windowRuntime::~windowRuntime() {
  std::vector<task> tasks;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    tasks.swap(tasks_);
  }
  // The windows of the tasks end with a close request; the registry's lock
  // is not held while a window is asked.
  for (int k = ui::WindowConfig; k <= ui::WindowScreenPermission; ++k) {
    withWindow(ui::WindowKind(k), [](Window& w) { (void)w.Perform(ruvo::system::ActionClose); });
  }
  joinTasks(tasks);
}

std::unique_ptr<ui::Theme> windowRuntime::theme() { return ui::NewThemeMode(mode_()); }

std::unique_ptr<ui::Theme> windowRuntime::refreshTheme(std::unique_ptr<ui::Theme> current) {
  const ui::ThemeMode m = mode_();
  if (current && current->Mode == m) return current;
  return ui::NewThemeMode(m);
}

void windowRuntime::runWindow(const windowSpec& spec, const std::function<windowBody(Window&)>& build) {
  std::unique_ptr<ui::Theme> th = theme();
  // Shared with whoever finds the window in the registry meanwhile: the last
  // holder destroys it.
  auto w = std::make_shared<Window>(platform_);
  auto decoration = [](const ui::Theme& t) {
    const auto d = t.Palette.DecorationColors();
    return ruvo::app::DecorationColors(d.Bg, d.Fg);
  };
  std::vector<ruvo::app::Option> opts = spec.options();
  opts.push_back(decoration(*th));
  for (auto& o : programIdentity()) opts.push_back(std::move(o));
  if (spec.owner) {
    std::lock_guard lk(mu_);
    if (auto it = views_.find(*spec.owner); it != views_.end()) opts.push_back(ruvo::app::DialogOf(it->second));
  }
  (void)w->Option(std::move(opts));  // only kept until the window is first asked for an event

  if (!registry.Register(spec.kind, w)) return;
  struct release {
    ui::WindowRegistry& r;
    ui::WindowKind k;
    const Window* w;
    ~release() { r.Unregister(k, w); }
  } unregister{registry, spec.kind, w.get()};
  {
    // A runtime that is closing may already have passed this kind.
    std::lock_guard lk(mu_);
    if (closing_) return;
  }

  windowBody body = build(*w);
  ruvo::op::Ops ops;
  float applied = 0;
  bool placed = false;
  bool shownPending = true;
  for (;;) {
    ruvo::app::Event e = w->Event();
    if (auto* fe = std::get_if<ruvo::app::FrameEvent>(&e)) {
      const ui::Theme* before = th.get();
      th = refreshTheme(std::move(th));
      if (th.get() != before) (void)w->Option({decoration(*th)});
      ruvo::layout::Context gtx = ruvo::app::NewContext(ops, *fe);
      if (spec.scale) gtx = th->ScaleContext(std::move(gtx));
      ruvo::layout::Dimensions dims = body.frame ? body.frame(gtx, *th) : ruvo::layout::Dimensions{};
      if (spec.fitHeight) fitDialogHeight(*w, dims.Size.Y, &applied, spec.size.width, gtx.Metric);
      fe->Frame(ops);
      if (shownPending) {
        shownPending = false;
        if (body.shown) body.shown();
      }
    } else if (const auto* de = std::get_if<ruvo::app::DestroyEvent>(&e)) {
      if (de->Err) {
        // Not opened (no display, no thread for it, ...) or ended by a
        // platform failure: the person sees no window, or it goes.
        base::log::Error(shownPending ? "a window could not open" : "a window ended on an error",
                         {{"title", spec.title}, {"error", *de->Err}});
      }
      {
        std::lock_guard lk(mu_);
        views_.erase(spec.kind);
      }
      if (spec.kind == ui::WindowConfig) setMainView(std::nullopt);
      registry.Unregister(spec.kind, w.get());
      if (shownPending && body.shown) body.shown();
      if (body.onDestroy) body.onDestroy();
      return;
    } else if (auto* v = std::get_if<ruvo::app::ViewEvent>(&e); v != nullptr) {
      {
        std::lock_guard lk(mu_);
        if (ruvo::app::Valid(*v)) {
          views_[spec.kind] = *v;
        } else {
          views_.erase(spec.kind);
        }
      }
      if (spec.kind == ui::WindowConfig) {
        setMainView(ruvo::app::Valid(*v) ? std::optional<ruvo::app::ViewEvent>(*v) : std::nullopt);
      }
      if (!placed) placed = keepOnScreen(*w, *v);
    }
  }
}

bool windowRuntime::openWindow(ui::WindowKind kind, std::function<void()> run) {
  if (raiseIfOpen(kind)) return true;
  // Tasks whose window has ended are joined here, so that a long run that
  // opens many windows keeps no finished threads; after the lock, since a
  // finished thread may still be on its way out.
  std::vector<task> finished;
  bool started = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) return true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back({base::StartThread([run = std::move(run), done] {
                          run();
                          done->store(true);
                        }),
                        done});
      started = true;
    } catch (const std::system_error& err) {
      // The system has no thread left for it: the window cannot open.
      base::log::Error("a window could not open: no thread for it",
                       {{"kind", int(kind)}, {"error", err.what()}});
    }
  }
  joinTasks(finished);
  return started;
}

bool windowRuntime::withWindow(ui::WindowKind kind, const std::function<void(Window&)>& f) {
  std::shared_ptr<Window> w = registry.Get(kind);
  if (w == nullptr) return false;
  f(*w);
  return true;
}

bool windowRuntime::raiseIfOpen(ui::WindowKind kind) {
  if (!registry.IsOpen(kind)) return false;
  withWindow(kind, [](Window& w) { (void)w.Perform(ruvo::system::ActionRaise); });
  return true;
}

bool windowRuntime::refreshIfOpen(ui::WindowKind kind) {
  return withWindow(kind, [](Window& w) {
    (void)w.Perform(ruvo::system::ActionRaise);
    w.Invalidate();
  });
}

void windowRuntime::invalidate(ui::WindowKind kind) {
  withWindow(kind, [](Window& w) { w.Invalidate(); });
}

void windowRuntime::invalidateTesting() {
  withWindow(ui::WindowTesting, [](Window& w) { w.InvalidateInput(); });
}

void windowRuntime::invalidateSettings() { invalidate(ui::WindowSettings); }

}  // namespace kavrin
