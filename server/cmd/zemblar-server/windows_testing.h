// For tests of window runners without a display: the real window runtime
// over a fake native window (ruvo/app's fake driver) at 1 px per dp. The
// runner runs on a task of its own as in the program; the test draws frames,
// sends pointer and key input through the window's router, and reads back
// what the last frame drew (paints, clips, texts) and the options the
// window applied (title, sizes).
//
//   headlessWindow h;                        // dark look; h.look changes it
//   h.open([&] { runAboutWindow(h.rt); });   // returns once the window exists
//   h.draw();                                // a frame at the window's size
//   EXPECT_TRUE(ui::testing::findText(h.texts(), "About kavrin"));
//   h.click(200, 400);                       // press and release, and the frames they caused
//   EXPECT_TRUE(h.ended());                  // a dialog that closed itself
//
// One window at a time (the fake stands for one native window). Not for use
// from several test threads at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "ruvo/app/fakedriver_testing.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/widget/opsview_testing.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/ui/kit/texts_testing.h"

namespace kavrin {

class headlessWindow {
 public:
  explicit headlessWindow(ui::ThemeMode mode = ui::ThemeDark) : look(mode) {}
  // Closes a window that is still open and waits for its runner.
  ~headlessWindow() {
    if (task_.joinable() && !ended()) fw_.close();
  }
  headlessWindow(const headlessWindow&) = delete;
  headlessWindow& operator=(const headlessWindow&) = delete;

  // The hub's effective look, asked once per frame.
  std::atomic<ui::ThemeMode> look;
  ui::WindowRegistry registry;

 private:
  base::FakeClock clock_;
  ruvo::app::testing::fakeWindow fw_;
  struct frames {
    std::mutex mu;
    int count = 0;                              // guarded by mu
    ruvo::widget::testing::OpsView view;        // guarded by mu
    std::vector<ui::testing::DrawnText> texts;  // guarded by mu
    ruvo::image::Point size;                    // guarded by mu
  };
  std::shared_ptr<frames> frames_ = std::make_shared<frames>();

  ruvo::app::Platform platform() {
    ruvo::app::Platform p = fw_.platform(&clock_);
    fw_.autoDraw = true;
    // A renderer that reads each frame back instead of drawing it.
    p.newGPU = [f = frames_](
                   const ruvo::gpu::internal::driver::API&) -> base::Result<std::unique_ptr<ruvo::gpu::GPU>> {
      return std::make_unique<reader>(f);
    };
    return p;
  }
  class reader final : public ruvo::gpu::GPU {
   public:
    explicit reader(std::shared_ptr<frames> f) : f_(std::move(f)) {}
    void Clear(ruvo::image::NRGBA) override {}
    base::Result<void> Frame(ruvo::op::Ops& ops, ruvo::gpu::internal::driver::RenderTarget*,
                             ruvo::image::Point size) override {
      auto v = ruvo::widget::testing::view(ops);
      auto t = ui::testing::drawnTexts(ops);
      std::lock_guard lk(f_->mu);
      f_->view = std::move(v);
      f_->texts = std::move(t);
      f_->size = size;
      f_->count++;
      return base::Ok();
    }
    void Release() override {}

   private:
    std::shared_ptr<frames> f_;
  };

 public:
  windowRuntime rt{registry, [this] { return look.load(); }, platform()};

  // Starts `run` (a runner: it calls rt.runWindow) on a task of its own and
  // returns once its window exists, or once the runner ended without one.
  void open(std::function<void()> run) {
    ended_ = false;
    task_ = std::jthread([this, run = std::move(run)] {
      run();
      ended_ = true;
    });
    std::this_thread::yield();
    wait([&] { return ended_ || fw_.threadID() != std::thread::id(); });
    sync();
  }
  // A frame at the window's current size (as the options left it); returns
  // when the body has drawn it.
  void draw() {
    const int before = frameCount();
    fw_.resize(config().Size);
    wait([&] { return frameCount() > before || ended(); });
    settle();
  }
  // The primary button pressed and released at (x, y), then the frames
  // that caused.
  void click(float x, float y) {
    pointer(ruvo::pointer::Press, x, y);
    pointer(ruvo::pointer::Release, x, y);
    settle();
  }
  void pointer(ruvo::pointer::Kind k, float x, float y) {
    ruvo::pointer::Event e;
    e.Kind = k;
    e.Position = {x, y};
    if (k == ruvo::pointer::Press) e.Buttons = ruvo::pointer::ButtonPrimary;
    fw_.input(e);
  }
  // A key pressed and released, then the frames that caused.
  void key(const ruvo::key::Name& name, ruvo::key::Modifiers m = {}) {
    fw_.input(ruvo::key::Event{name, m, ruvo::key::State::Press});
    fw_.input(ruvo::key::Event{name, m, ruvo::key::State::Release});
    settle();
  }
  // Any other input, as the platform would deliver it.
  void input(const ruvo::event::Event& e) {
    fw_.input(e);
    settle();
  }
  // Waits until the window has caught up with everything sent so far (and
  // with the frames that caused).
  void settle() {
    for (int i = 0; i < 3; i++) sync();
  }

  // What the last frame drew.
  ruvo::widget::testing::OpsView view() {
    std::lock_guard lk(frames_->mu);
    return frames_->view;
  }
  std::vector<ui::testing::DrawnText> texts() {
    std::lock_guard lk(frames_->mu);
    return frames_->texts;
  }
  int frameCount() {
    std::lock_guard lk(frames_->mu);
    return frames_->count;
  }
  // The window's configuration as its options left it (title, size, limits).
  ruvo::app::Config config() {
    auto c = std::make_shared<ruvo::app::Config>();
    fw_.post([this, c] { *c = fw_.config; });  // the window thread owns it
    sync();
    return *c;
  }
  // The runner has returned (its window closed, or it was never made).
  bool ended() const { return ended_; }
  // Waits for the runner's end; false at the hang guard.
  bool waitEnded() {
    wait([&] { return ended(); });
    return ended();
  }

 private:
  // Waits until the window thread has handled everything posted so far, or
  // the window is gone (a message posted after its end never runs).
  void sync() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    fw_.post([done] { done->store(true); });
    wait([&] { return done->load() || ended(); });
  }
  static void wait(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + ruvo::app::testing::kHang;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the headless window hangs";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> ended_{false};
  std::jthread task_;
};

}  // namespace kavrin
