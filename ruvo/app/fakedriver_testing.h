// A window driver without a native window, for the window's tests: its
// thread runs a queue of posted "native messages" and records every call the
// window makes, and its rendering context and renderer are fakes that log
// theirs and fail on request.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "ruvo/app/driver.h"

namespace ruvo::app::testing {

// A guard against a broken hand-over hanging the suite; never reached when
// the code works.
inline constexpr auto kHang = std::chrono::seconds(60);

// The call log shared by the driver, its contexts and renderers.
struct Log {
  std::mutex mu;
  std::vector<std::string> calls;

  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  size_t count(const std::string& s) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), s));
  }
};

// Scripted failures: each call of `op` takes the next error queued for it.
struct Faults {
  std::mutex mu;
  std::map<std::string, std::deque<base::Error>> next;
  // Fails every call of op from now on.
  std::map<std::string, base::Error> always;

  base::Result<void> check(const std::string& op) {
    std::lock_guard lk(mu);
    if (auto it = always.find(op); it != always.end()) return base::Fail(it->second);
    auto& q = next[op];
    if (q.empty()) return base::Ok();
    base::Error e = q.front();
    q.pop_front();
    return base::Fail(e);
  }
  void once(const std::string& op, base::Error e) {
    std::lock_guard lk(mu);
    next[op].push_back(std::move(e));
  }
};

// What the renderer says each frame changed, and what the context was asked
// to present.
struct Presents {
  std::mutex mu;
  image::Rectangle changed = gpu::GPU::kEverything;
  std::vector<image::Rectangle> presented;

  void setChanged(image::Rectangle r) {
    std::lock_guard lk(mu);
    changed = r;
  }
  std::vector<image::Rectangle> take() {
    std::lock_guard lk(mu);
    return std::exchange(presented, {});
  }
};

class fakeContext final : public context {
 public:
  fakeContext(Log& log, Faults& f, Presents& p) : log_(log), f_(f), presents_(p) {}
  gpu::internal::driver::API API() override { return gpu::internal::driver::OpenGL{}; }
  base::Result<void> Lock() override { return call("Lock"); }
  base::Result<void> Present() override {
    if (onPresent) onPresent();
    return call("Present");
  }
  base::Result<void> PresentChanged(image::Rectangle changed) override {
    {
      std::lock_guard lk(presents_.mu);
      presents_.presented.push_back(changed);
    }
    return Present();
  }
  base::Result<void> Refresh() override { return call("Refresh"); }
  void Release() override { log_.add("ctx.Release"); }
  base::Result<gpu::internal::driver::RenderTarget*> RenderTarget() override { return &target_; }
  void Unlock() override { log_.add("Unlock"); }

  std::function<void()> onPresent;

 private:
  base::Result<void> call(const std::string& op) {
    log_.add(op);
    return f_.check(op);
  }
  Log& log_;
  Faults& f_;
  Presents& presents_;
  gpu::internal::driver::OpenGLRenderTarget target_;
};

class fakeGPU final : public gpu::GPU {
 public:
  fakeGPU(Log& log, Faults& f, Presents& p) : log_(log), f_(f), presents_(p) {}
  void Clear(image::NRGBA c) override { log_.add(fmt::format("Clear({},{},{},{})", c.R, c.G, c.B, c.A)); }
  base::Result<void> Frame(op::Ops&, gpu::internal::driver::RenderTarget*, image::Point size) override {
    log_.add(fmt::format("Frame({}x{})", size.X, size.Y));
    return f_.check("Frame");
  }
  image::Rectangle Changed() const override {
    std::lock_guard lk(presents_.mu);
    return presents_.changed;
  }
  void Release() override { log_.add("gpu.Release"); }

 private:
  Log& log_;
  Faults& f_;
  Presents& presents_;
};

// One fake native window. Make it, hand platform() to a Window, and drive
// the window thread with the posting helpers.
class fakeWindow final : public driver {
 public:
  fakeWindow() = default;
  ~fakeWindow() override = default;

  Platform platform(base::Clock* clock) {
    Platform p;
    p.newWindow = [this](callbacks& cb, std::vector<Option> opts) { return start(cb, std::move(opts)); };
    p.newGPU = [this](const gpu::internal::driver::API&) -> base::Result<std::unique_ptr<gpu::GPU>> {
      log.add("NewGPU");
      if (auto r = faults.check("NewGPU"); !r) return base::Fail(r.error());
      return std::make_unique<fakeGPU>(log, faults, presents);
    };
    p.clock = clock;
    clock_ = clock;
    return p;
  }

  // --- the test's side ---
  // Runs f on the window thread as a native message.
  void post(std::function<void()> f) {
    std::lock_guard lk(mu_);
    msgs_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Waits until the window thread handled everything posted so far; only
  // when it is free to take messages (not delivering).
  void sync() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kHang, [&] { return done; })) << "window thread stuck";
  }
  // The native window changed size: a configuration and a paint.
  void resize(image::Point size) {
    post([this, size] { resizeNow(size); });
  }
  // Processes events without delivering in between, then delivers: as when
  // the system sends messages while the window is busy.
  void batch(std::vector<nativeEvent> evs) {
    post([this, evs = std::move(evs)] {
      for (const auto& e : evs) cb_->ProcessEvent(e);
      loop_->FlushEvents();
    });
  }
  void drawIfAnimating() {
    post([this] {
      if (!animating()) return;
      cb_->Pacer().Started(clock_->SteadyNow());
      loop_->ProcessEvent(frameAt(config.Size, false));
    });
  }
  // How long from the clock's time until the window's pacer lets the frame
  // it wants start (zero or less: now); none while it wants none.
  std::optional<base::Duration> frameDueIn() {
    std::optional<base::Duration> in;
    post([&] {
      if (animating()) in = cb_->Pacer().Due() - clock_->SteadyNow();
    });
    sync();
    return in;
  }
  void input(event::Event e) {
    post([this, e] { loop_->ProcessEvent(e); });
  }
  void close() {
    post([this] { closeNow(); });
  }
  frameEvent frameAt(image::Point size, bool sync) const {
    frameEvent f;
    f.Frame.Now = cb_->FrameNow();
    f.Frame.Metric = {1, 1};
    f.Frame.Size = size;
    f.Sync = sync;
    return f;
  }
  int wakeups() {
    std::lock_guard lk(mu_);
    return wakeups_;
  }
  bool animating() {
    std::lock_guard lk(mu_);
    return animating_;
  }
  // The window's callbacks; use them on the window thread only.
  callbacks& cb() { return *cb_; }
  std::thread::id threadID() {
    std::lock_guard lk(mu_);
    return thread_;
  }

  Log log;
  Faults faults;
  Presents presents;
  // Animation frames are drawn by the driver's loop as native loops do;
  // without, only when the test asks (drawIfAnimating), so that a test can
  // sync with the window thread while frames are due.
  bool autoDraw = true;
  // Set before the first Event: creation fails with it.
  std::optional<base::Error> createErr;
  // The configuration the options left, as a native window would take it.
  Config config;
  std::function<void(fakeContext&)> onContext;

  // --- the driver ---
  void Configure(std::vector<Option> opts) override {
    for (const auto& o : opts) o(unit::Metric{1, 1}, config);
    log.add(fmt::format("Configure({}, {}, {}x{})", config.Title, String(config.Mode), config.Size.X,
                        config.Size.Y));
  }
  void EditorStateChanged(const editorState&, const editorState&) override { log.add("EditorStateChanged"); }
  eventLoop& Loop() override { return *loop_; }
  base::Result<std::unique_ptr<context>> NewContext() override {
    log.add("NewContext");
    if (auto r = faults.check("NewContext"); !r) return base::Fail(r.error());
    auto c = std::make_unique<fakeContext>(log, faults, presents);
    if (onContext) onContext(*c);
    return c;
  }
  void Perform(system::Action a) override {
    log.add(fmt::format("Perform({})", a.v));
    if (a.Contain(system::ActionClose)) closeNow();
  }
  void ReadClipboard() override { log.add("ReadClipboard"); }
  void SetAnimating(bool on) override {
    std::lock_guard lk(mu_);
    animating_ = on;
  }
  void SetCursor(pointer::Cursor c) override { log.add(fmt::format("SetCursor({})", static_cast<int>(c))); }
  void SetInputHint(key::InputHint) override { log.add("SetInputHint"); }
  void ShowTextInput(bool show) override { log.add(fmt::format("ShowTextInput({})", show)); }
  void WriteClipboard(std::string mime, std::string data) override {
    log.add(fmt::format("WriteClipboard({}, {})", mime, data));
  }

 private:
  std::jthread start(callbacks& cb, std::vector<Option> opts) {
    cb_ = &cb;
    return startWindowThread([this, opts = std::move(opts)](const std::function<void()>& created) mutable {
      run(std::move(opts), created);
    });
  }

  void run(std::vector<Option> opts, const std::function<void()>& created) {
    {
      std::lock_guard lk(mu_);
      thread_ = std::this_thread::get_id();
    }
    loop_ = std::make_shared<eventLoop>(cb_, [this] {
      std::lock_guard lk(mu_);
      wakeups_++;
      wake_ = true;
      cv_.notify_all();
    });
    cb_->SetDriver(this);
    if (createErr) {
      created();
      loop_->ProcessEvent(DestroyEvent{*createErr});
      return;
    }
    created();
    Configure(std::move(opts));
    loop_->ProcessEvent(ViewEvent(X11ViewEvent{nullptr, 1}));
    while (!loop_->Done()) {
      std::function<void()> msg;
      bool wake = false, draw = false;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wake_ || !msgs_.empty() || (animating_ && autoDraw); });
        wake = std::exchange(wake_, false);
        if (!wake && !msgs_.empty()) {
          msg = std::move(msgs_.front());
          msgs_.pop_front();
        }
        draw = !wake && !msg && animating_ && autoDraw;
      }
      if (wake) loop_->Wakeup();
      if (msg) msg();
      // Animation draws only while no message waits, as native loops do.
      if (draw) loop_->ProcessEvent(frameAt(config.Size, false));
    }
    // Messages posted after the end run here, so that a waiting sync returns.
    std::lock_guard lk(mu_);
    for (auto& m : msgs_) m();
    msgs_.clear();
  }

  void resizeNow(image::Point size) {
    config.Size = size;
    ConfigEvent c{config};
    loop_->ProcessEvent(c);
    loop_->ProcessEvent(frameAt(size, true));
  }

  void closeNow() {
    loop_->ProcessEvent(ViewEvent(X11ViewEvent{}));
    loop_->ProcessEvent(DestroyEvent{});
  }

  base::Clock* clock_ = nullptr;
  callbacks* cb_ = nullptr;
  std::shared_ptr<eventLoop> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> msgs_;  // guarded by mu_
  bool wake_ = false;                       // guarded by mu_
  bool animating_ = false;                  // guarded by mu_
  int wakeups_ = 0;                         // guarded by mu_
  std::thread::id thread_;                  // guarded by mu_
};

}  // namespace ruvo::app::testing
