// For the drivers' window tests: a window's program task that draws a known
// picture, records what reaches it, and runs the steps a test queues for its
// next frames. Both the X11 and the Win32 tests use it; only the view event
// of the platform differs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include "ruvo/app/window.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::app::testing {

// Only a guard against a hang: the system answers long before it. Under the
// thread sanitizer a first frame (Mesa compiling its shaders) takes a minute
// on a busy machine.
#ifdef __SANITIZE_THREAD__
inline constexpr std::chrono::seconds kHang{180};
#else
inline constexpr std::chrono::seconds kHang{60};
#endif
// A wait that gave up: every thread's stack goes to the test's output, once
// a process, where gdb is installed (Linux), so that a hang seen once on a
// loaded machine shows where each thread stood.
inline void printStacks() {
#if defined(__linux__)
  static std::once_flag once;
  std::call_once(once, [] {
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string cmd = "command -v gdb >/dev/null && gdb -p " + std::to_string(getpid()) +
                            " -batch -ex 'thread apply all bt' 2>&1 | grep -E '^#|^Thread' | head -n 400 >&2";
    (void)std::system(cmd.c_str());
  });
#endif
}

// The picture every frame draws: a background with a box on it.
inline constexpr image::NRGBA kBackground{30, 120, 200, 255};
inline constexpr image::NRGBA kBox{220, 40, 40, 255};
inline constexpr image::Rectangle kBoxRect{{20, 30}, {120, 90}};

// A window's program task: draws kBackground and kBox, takes every pointer,
// key and clipboard event of the whole window, and runs the steps the test
// queues. View is the platform's view event (X11ViewEvent, Win32ViewEvent).
template <typename View>
class program {
 public:
  explicit program(std::vector<Option> opts, std::function<void()> onDestroy = nullptr)
      : program(Platform::Default(), std::move(opts), std::move(onDestroy)) {}
  // On a platform of the test's (the default one with a fake clock, say).
  program(Platform plat, std::vector<Option> opts, std::function<void()> onDestroy = nullptr)
      : w_(std::move(plat)), onDestroy_(std::move(onDestroy)) {
    (void)w_.Option(std::move(opts));
    t_ = std::jthread([this] { loop(); });
  }
  ~program() {
    if (!ended()) (void)w_.Perform(system::ActionClose);
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  Window& window() { return w_; }
  // The tag that takes the whole window's input.
  const int* tag() const { return &tag_; }

  // Waits until pred holds for what the task saw (pred runs under mu_).
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, kHang, pred)) return true;
    lk.unlock();
    printStacks();
    return false;
  }
  bool waitForFrames(int n) {
    return waitFor([&] { return frames_ >= n; });
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // The native window, once the task saw it (else an invalid view).
  View view() {
    std::lock_guard lk(mu_);
    return view_;
  }
  // Runs f in every frame from the next one on, above the window's input area.
  void everyFrame(std::function<void(layout::Context&)> f) {
    {
      std::lock_guard lk(mu_);
      every_ = std::move(f);
    }
    w_.Invalidate();
  }
  // From the next frame on, an area of the whole window above the input area
  // takes the pointer and records what it enters and leaves in hover_.
  void recordHover() {
    everyFrame([this](layout::Context& gtx) {
      while (auto ev = gtx.Source.Event(pointer::Filter{&hoverTag_, pointer::Enter | pointer::Leave})) {
        std::lock_guard lk(mu_);
        hover_.push_back(std::get<pointer::Event>(*ev).Kind);
        cv_.notify_all();
      }
      auto area = op::clip::Rect{{0, 0}, gtx.Constraints.Max}.Push(*gtx.Ops);
      event::Op(*gtx.Ops, &hoverTag_);
      area.Pop();
    });
  }
  // Runs f with the next frame's context, before the picture is drawn.
  void onNextFrame(std::function<void(layout::Context&)> f) {
    {
      std::lock_guard lk(mu_);
      steps_.push_back(std::move(f));
    }
    w_.Invalidate();
  }

  // Runs f with the next frame's context and returns once the window has
  // done what that frame asked of it (a clipboard write, say): the window
  // acts on a frame after taking it back, and hands out the next frame only
  // then. Waiting on frame counts alone can stop at a frame that was under
  // way before f was queued. False when the frames stop coming.
  bool runSettled(std::function<void(layout::Context&)> f) {
    auto ranIn = std::make_shared<int>(-1);  // guarded by mu_: the count before f's frame
    onNextFrame([this, f = std::move(f), ranIn](layout::Context& gtx) {
      f(gtx);
      std::lock_guard lk(mu_);
      *ranIn = frames_;
    });
    if (!waitFor([&] { return *ranIn >= 0; })) return false;
    w_.Invalidate();
    return waitFor([&] { return frames_ >= *ranIn + 2; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int frames_ = 0;
  bool ended_ = false;
  std::optional<DestroyEvent> destroy_;
  View view_{};
  std::optional<Config> config_;
  std::vector<pointer::Event> pointers_;
  std::vector<key::Event> keys_;
  std::vector<std::string> edits_;
  std::vector<std::string> clipboard_;
  std::vector<pointer::Kind> hover_;

 private:
  void loop() {
    op::Ops ops;
    for (;;) {
      Event e = w_.Event();
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        if (onDestroy_) onDestroy_();
        std::lock_guard lk(mu_);
        destroy_ = *d;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (auto* v = std::get_if<ViewEvent>(&e)) {
        std::lock_guard lk(mu_);
        if (auto* x = std::get_if<View>(v); x != nullptr && x->Valid()) view_ = *x;
        cv_.notify_all();
      }
      if (auto* c = std::get_if<ConfigEvent>(&e)) {
        std::lock_guard lk(mu_);
        config_ = c->Config;
        cv_.notify_all();
      }
      if (auto* f = std::get_if<FrameEvent>(&e)) frame(ops, *f);
    }
  }

  void frame(op::Ops& ops, FrameEvent& fe) {
    layout::Context gtx = NewContext(ops, fe);
    std::deque<std::function<void(layout::Context&)>> steps;
    std::function<void(layout::Context&)> every;
    {
      std::lock_guard lk(mu_);
      steps.swap(steps_);
      every = every_;
    }
    drain(gtx);
    for (auto& s : steps) s(gtx);
    op::paint::Fill(ops, kBackground);
    op::paint::FillShape(ops, kBox, op::clip::Rect{kBoxRect.Min, kBoxRect.Max}.Op());
    auto area = op::clip::Rect{{0, 0}, fe.Size}.Push(ops);
    event::Op(ops, &tag_);
    area.Pop();
    if (every) every(gtx);
    fe.Frame(ops);
    std::lock_guard lk(mu_);
    frames_++;
    cv_.notify_all();
  }

  void drain(layout::Context& gtx) {
    const pointer::Kind kinds = pointer::Press | pointer::Release | pointer::Move | pointer::Scroll;
    const pointer::ScrollRange any{-100000, 100000};
    const key::Modifiers all = key::ModShift | key::ModCtrl | key::ModAlt | key::ModSuper;
    for (;;) {
      auto ev =
          gtx.Source.Event(pointer::Filter{&tag_, kinds, any, any}, key::Filter{{}, {}, all, ""},
                           key::FocusFilter{&tag_}, transfer::TargetFilter{&tag_, clipboard::kTextMime});
      if (!ev) break;
      std::lock_guard lk(mu_);
      if (auto* p = std::get_if<pointer::Event>(&*ev)) pointers_.push_back(*p);
      if (auto* k = std::get_if<key::Event>(&*ev)) keys_.push_back(*k);
      if (auto* k = std::get_if<key::EditEvent>(&*ev)) edits_.push_back(k->Text);
      if (auto* d = std::get_if<transfer::DataEvent>(&*ev)) {
        auto r = d->Open();
        auto text = transfer::ReadAll(*r);
        r->Close();
        clipboard_.push_back(text ? *text : "<error>");
      }
      cv_.notify_all();
    }
  }

  Window w_;
  int tag_ = 0;
  int hoverTag_ = 0;
  std::function<void()> onDestroy_;
  std::deque<std::function<void(layout::Context&)>> steps_;  // guarded by mu_
  std::function<void(layout::Context&)> every_;              // guarded by mu_
  std::jthread t_;
};

inline std::vector<Option> opts(std::string title, int w, int h) {
  return {Title(std::move(title)), Size(unit::Dp(float(w)), unit::Dp(float(h)))};
}

// Polls pred until it holds; false after kHang.
inline bool waitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      printStacks();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ruvo::app::testing
