#include "ruvo/app/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/threadset.h"
#include "base/threadset_testing.h"
#include "ruvo/app/fakedriver_testing.h"
#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::app {
namespace {

using testing::fakeWindow;
using testing::kHang;

// The window's program task, stepped by the test: it takes one event, shows
// it to the test, and does what the test says with it before asking for the
// next one.
class program {
 public:
  explicit program(Window& w) : w_(w) {
    t_ = std::jthread([this] { loop(); });
  }
  ~program() {
    // Let a task still holding an event finish.
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
  }

  // The next event the task took.
  Event next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kHang, [&] { return !events_.empty(); })) {
      ADD_FAILURE() << "no event";
      return WakeupEvent{};
    }
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // The next event, which must be a T.
  template <typename T>
  T expect() {
    Event e = next();
    EXPECT_TRUE(std::holds_alternative<T>(e)) << "got event kind " << e.index();
    if (auto* v = std::get_if<T>(&e)) return *v;
    return T{};
  }
  // Hands the held event to `f` on the task, then asks for the next one.
  void go(std::function<void(Event&)> f = nullptr) {
    std::lock_guard lk(mu_);
    // A step is for the event the task holds now, never for a later one.
    EXPECT_TRUE(holding_ && events_.empty()) << "the task holds no event the test has seen";
    holding_ = false;
    step_ = f ? std::move(f) : [](Event&) {};
    cv_.notify_all();
  }
  // Hands the held frame event's frame back with `ops`.
  void frame(op::Ops& ops) {
    go([&ops](Event& e) { std::get<FrameEvent>(e).Frame(ops); });
  }
  void join() { t_.join(); }

 private:
  void loop() {
    for (;;) {
      Event e = w_.Event();
      const bool end = std::holds_alternative<DestroyEvent>(e);
      std::function<void(Event&)> f;
      {
        std::unique_lock lk(mu_);
        events_.push_back(e);
        holding_ = true;
        cv_.notify_all();
        if (end) return;
        cv_.wait(lk, [&] { return step_ != nullptr || quit_; });
        if (quit_ && step_ == nullptr) return;
        f = std::exchange(step_, nullptr);
      }
      f(e);
    }
  }

  Window& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;          // guarded by mu_
  std::function<void(Event&)> step_;  // guarded by mu_
  bool quit_ = false;                 // guarded by mu_
  bool holding_ = false;              // guarded by mu_
  std::jthread t_;
};

struct fixture {
  base::FakeClock clock;
  fakeWindow fw;
  Window w{fw.platform(&clock)};
};

// Opens the window up to its first frame event, held by the task.
FrameEvent openToFirstFrame(fixture& f, program& p, image::Point size = {520, 600}) {
  p.expect<ViewEvent>();
  f.fw.resize(size);
  p.go();
  auto cfg = p.expect<ConfigEvent>();
  EXPECT_EQ(cfg.Config.Size, size);
  p.go();
  return p.expect<FrameEvent>();
}

// Draws the frames the window asks for (with autoDraw off) until none is due.
void drawUntilSettled(fixture& f, program& p, const std::function<void(Event&)>& record) {
  for (;;) {
    f.fw.sync();
    if (!f.fw.animating()) return;
    f.fw.drawIfAnimating();
    p.expect<FrameEvent>();
    p.go(record);
  }
}

// A primary-button press at (10, 10), inside pressTarget's area.
pointer::Event primaryPress() {
  pointer::Event press;
  press.Kind = pointer::Press;
  press.Position = {10, 10};
  press.Buttons = pointer::ButtonPrimary;
  return press;
}

// A frame recorder for a 100 x 100 area that takes presses for widget: each
// frame drains them, which tells the router what it wants.
std::function<void(Event&)> pressTarget(op::Ops& ops, int& widget, bool withCursor = false) {
  return [&ops, &widget, withCursor](Event& e) {
    auto& fe = std::get<FrameEvent>(e);
    layout::Context gtx = NewContext(ops, fe);
    while (gtx.Source.Event(pointer::Filter{&widget, pointer::Press})) {
    }
    auto c = op::clip::Rect{{0, 0}, {100, 100}}.Push(ops);
    event::Op(ops, &widget);
    if (withCursor) pointer::AddCursor(ops, pointer::CursorPointer);
    c.Pop();
    fe.Frame(ops);
  };
}

// Closes the window; the task must not be holding an event.
void closeAndEnd(fixture& f, program& p) {
  f.fw.close();
  auto v = p.expect<ViewEvent>();
  EXPECT_FALSE(Valid(v));
  p.go();
  p.expect<DestroyEvent>();
  p.join();
}

TEST(Window, FrameIsRenderedAndAcknowledgedBeforeItIsPresented) {
  fixture f;
  bool returnedBeforePresent = false;
  std::mutex mu;
  std::condition_variable cv;
  bool frameReturned = false;
  f.fw.onContext = [&](testing::fakeContext& c) {
    c.onPresent = [&] {
      // The task is let go first: its Frame call returns while the present
      // still waits.
      std::unique_lock lk(mu);
      returnedBeforePresent = cv.wait_for(lk, kHang, [&] { return frameReturned; });
    };
  };
  program p(f.w);
  FrameEvent fe = openToFirstFrame(f, p);
  EXPECT_EQ(fe.Size, (image::Point{520, 600}));
  EXPECT_TRUE(fe.Source.Enabled());
  f.fw.log.take();
  op::Ops ops;
  p.go([&](Event& e) {
    auto& ev = std::get<FrameEvent>(e);
    layout::Context gtx = NewContext(ops, ev);
    EXPECT_EQ(gtx.Constraints.Max, (image::Point{520, 600}));
    ev.Frame(ops);
    std::lock_guard lk(mu);
    frameReturned = true;
    cv.notify_all();
  });
  f.fw.sync();
  EXPECT_TRUE(returnedBeforePresent);
  EXPECT_EQ(f.fw.log.take(),
            (std::vector<std::string>{"NewContext", "Lock", "Refresh", "NewGPU", "Clear(255,255,255,255)",
                                      "Frame(520x600)", "Present"}));
  // The next frame reuses the context; a paint without a size change does
  // not refresh it.
  f.fw.post([&] { f.fw.Loop().ProcessEvent(f.fw.frameAt({520, 600}, false)); });
  p.expect<FrameEvent>();
  p.frame(ops);
  f.fw.sync();
  EXPECT_EQ(f.fw.log.take(),
            (std::vector<std::string>{"Clear(255,255,255,255)", "Frame(520x600)", "Present"}));
  closeAndEnd(f, p);
  EXPECT_EQ(f.fw.log.take(), (std::vector<std::string>{"Lock", "gpu.Release", "Unlock", "ctx.Release"}));
}

// A frame presents what the renderer says it changed; a frame that follows a
// new surface or a native paint (the window system lost the pixels) presents
// whole, also when a later frame request replaced the paint's before the
// program drew.
TEST(Window, FramesPresentWhatChangedAndWholeAfterAPaint) {
  fixture f;
  program p(f.w);
  openToFirstFrame(f, p);
  op::Ops ops;
  p.frame(ops);
  f.fw.sync();
  const image::Rectangle all{{}, {520, 600}}, box{{10, 20}, {30, 40}};
  EXPECT_EQ(f.fw.presents.take(), std::vector<image::Rectangle>{all});
  f.fw.presents.setChanged(box);
  struct Case {
    const char* name;
    std::vector<bool> syncs;  // the frame requests before the program draws
    image::Rectangle want;
  };
  const Case cases[] = {
      {"a frame", {false}, box},
      {"a paint", {true}, all},
      {"a paint, then a frame", {true, false}, all},
      {"a frame after that", {false}, box},
      {"nothing changed", {false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.Empty()) f.fw.presents.setChanged({});
    std::vector<nativeEvent> evs;
    for (bool sync : c.syncs) evs.push_back(f.fw.frameAt({520, 600}, sync));
    f.fw.batch(std::move(evs));
    p.expect<FrameEvent>();
    p.frame(ops);
    f.fw.sync();
    EXPECT_EQ(f.fw.presents.take(), std::vector<image::Rectangle>{c.want});
  }
  closeAndEnd(f, p);
}

TEST(Window, PendingEventsAreCoalescedAndDeliveredByPrecedence) {
  fixture f;
  program p(f.w);
  p.expect<ViewEvent>();
  Config small, big;
  small.Size = {100, 100};
  big.Size = {300, 200};
  struct tc {
    const char* name;
    std::vector<nativeEvent> events;
    std::vector<size_t> want;  // event kinds in delivery order
    image::Point frameSize;
  };
  const size_t kFrame = 0, kConfig = 1, kView = 3;
  const std::vector<tc> cases = {
      {"newer configuration and frame replace older ones",
       {ConfigEvent{small}, f.fw.frameAt({100, 100}, true), ConfigEvent{big}, f.fw.frameAt({300, 200}, true)},
       {kConfig, kFrame},
       {300, 200}},
      {"view before configuration before frame",
       {WakeupEvent{}, f.fw.frameAt({300, 200}, true), ConfigEvent{big}, ViewEvent(X11ViewEvent{nullptr, 2})},
       {kView, kConfig, kFrame},
       {300, 200}},
      {"a lone wake-up is delivered", {WakeupEvent{}}, {4}, {}},
  };
  op::Ops ops;
  p.go();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.fw.sync();
    f.fw.batch(c.events);
    for (size_t kind : c.want) {
      Event e = p.next();
      ASSERT_EQ(e.index(), kind);
      if (kind == kFrame) {
        EXPECT_EQ(std::get<FrameEvent>(e).Size, c.frameSize);
        p.frame(ops);
      } else {
        p.go();
      }
    }
  }
  f.fw.sync();
  // A pending end drops everything else.
  f.fw.batch({ConfigEvent{small}, f.fw.frameAt({100, 100}, true), DestroyEvent{}});
  p.expect<DestroyEvent>();
  p.join();
}

TEST(Window, SkippedFrameIsDrawnEmptyWhenTheNextEventIsTaken) {
  fixture f;
  program p(f.w);
  openToFirstFrame(f, p);
  f.fw.log.take();
  p.go();  // no Frame call
  f.fw.sync();
  EXPECT_EQ(f.fw.log.take(),
            (std::vector<std::string>{"NewContext", "Lock", "Refresh", "NewGPU", "Clear(255,255,255,255)",
                                      "Frame(520x600)", "Present"}));
  // A late Frame of an old event is ignored instead of waiting for ever.
  closeAndEnd(f, p);
}

TEST(Window, CloseWhileTheProgramHoldsAFrameStillEnds) {
  // The program skips its frame while the window is closed from another
  // thread: the end must still reach it.
  fixture f;
  program p(f.w);
  FrameEvent held = openToFirstFrame(f, p);
  ASSERT_TRUE(f.w.Perform(system::ActionClose));
  p.go();
  auto v = p.expect<ViewEvent>();
  EXPECT_FALSE(Valid(v));
  p.go();
  auto d = p.expect<DestroyEvent>();
  EXPECT_FALSE(d.Err.has_value());
  p.join();
  op::Ops late;
  held.Frame(late);  // returns: the window is gone
  // After the end Run runs on the caller, Invalidate does nothing, and
  // Event repeats the end.
  std::thread::id ran;
  ASSERT_TRUE(f.w.Run([&] { ran = std::this_thread::get_id(); }));
  EXPECT_EQ(ran, std::this_thread::get_id());
  f.w.Invalidate();
  EXPECT_TRUE(std::holds_alternative<DestroyEvent>(f.w.Event()));
}

TEST(Window, InvalidatesCoalesceIntoOneWakeupAndAFrame) {
  fixture f;
  program p(f.w);
  op::Ops ops;
  openToFirstFrame(f, p);
  p.frame(ops);
  f.fw.sync();  // caught up: the window may be invalidated
  const int before = f.fw.wakeups();
  f.w.Invalidate();
  f.w.Invalidate();
  p.expect<WakeupEvent>();
  EXPECT_EQ(f.fw.wakeups(), before + 1);
  p.go();
  auto fe = p.expect<FrameEvent>();
  EXPECT_EQ(fe.Size, (image::Point{520, 600}));
  p.frame(ops);
  f.fw.sync();
  // Drawn: nothing more is due, so the window stops animating.
  EXPECT_FALSE(f.fw.animating());
  closeAndEnd(f, p);
}

TEST(Window, InvalidateWhileTheProgramDrawsBringsAnotherFrame) {
  fixture f;
  program p(f.w);
  op::Ops ops;
  openToFirstFrame(f, p);
  p.frame(ops);
  f.fw.sync();
  f.w.Invalidate();
  p.expect<WakeupEvent>();
  p.go();
  p.expect<FrameEvent>();
  // The program holds the frame of that request: the state it draws may
  // predate this one, which must not be folded into it.
  f.w.Invalidate();
  p.frame(ops);
  p.expect<WakeupEvent>();
  p.go();
  p.expect<FrameEvent>();
  p.frame(ops);
  f.fw.sync();
  EXPECT_FALSE(f.fw.animating());
  closeAndEnd(f, p);
}

TEST(Window, InvalidateWhileDeliveringIsTakenAtOnce) {
  fixture f;
  program p(f.w);
  op::Ops ops;
  openToFirstFrame(f, p);
  p.frame(ops);
  f.fw.sync();
  f.fw.batch({ConfigEvent{f.fw.config}});
  p.expect<ConfigEvent>();
  const int before = f.fw.wakeups();
  f.w.Invalidate();  // the window thread waits in the delivery
  p.go();
  p.expect<WakeupEvent>();
  EXPECT_EQ(f.fw.wakeups(), before);
  p.go();
  p.expect<FrameEvent>();
  p.frame(ops);
  closeAndEnd(f, p);
}

TEST(Window, FrameTimesIgnoreTheWallClockBeingSet) {
  for (const auto jump : {-std::chrono::hours(1), std::chrono::hours(1)}) {
    SCOPED_TRACE(jump.count());
    fixture f;
    program p(f.w);
    op::Ops ops;
    const base::WallTime t0 = openToFirstFrame(f, p).Now;
    p.go([&](Event& e) {
      auto& fe = std::get<FrameEvent>(e);
      layout::Context gtx = NewContext(ops, fe);
      gtx.Source.Execute(op::InvalidateCmd{fe.Now + std::chrono::seconds(1)});
      fe.Frame(ops);
    });
    f.fw.sync();
    f.clock.SetWall(f.clock.Now() + jump);
    f.clock.Advance(std::chrono::milliseconds(999));
    f.fw.sync();
    EXPECT_FALSE(f.fw.animating());
    f.clock.Advance(std::chrono::milliseconds(1));
    p.expect<WakeupEvent>();
    p.go();
    EXPECT_EQ(p.expect<FrameEvent>().Now, t0 + std::chrono::seconds(1));
    p.frame(ops);
    closeAndEnd(f, p);
  }
}

TEST(Window, RouterWakeupTimeSchedulesARedrawOnTheClock) {
  fixture f;
  program p(f.w);
  op::Ops ops;
  openToFirstFrame(f, p);
  const base::WallTime at = f.clock.Now() + std::chrono::seconds(1);
  p.go([&](Event& e) {
    auto& fe = std::get<FrameEvent>(e);
    layout::Context gtx = NewContext(ops, fe);
    gtx.Source.Execute(op::InvalidateCmd{at});
    fe.Frame(ops);
  });
  f.fw.sync();
  EXPECT_FALSE(f.fw.animating());
  f.clock.Advance(std::chrono::milliseconds(999));
  f.fw.sync();
  EXPECT_FALSE(f.fw.animating());
  f.clock.Advance(std::chrono::milliseconds(1));
  p.expect<WakeupEvent>();
  p.go();
  p.expect<FrameEvent>();
  p.frame(ops);
  closeAndEnd(f, p);
}

TEST(Window, CallsFromTheWindowThreadFailInsteadOfDeadlocking) {
  fixture f;
  program p(f.w);
  openToFirstFrame(f, p);
  std::thread::id ran;
  std::vector<base::Result<void>> inner;
  ASSERT_TRUE(f.w.Run([&] {
    ran = std::this_thread::get_id();
    inner.push_back(f.w.Run([] {}));
    inner.push_back(f.w.Option({Title("x")}));
    inner.push_back(f.w.Perform(system::ActionRaise));
    inner.push_back(f.w.Perform(system::ActionMaximize));
  }));
  EXPECT_EQ(ran, f.fw.threadID());
  ASSERT_EQ(inner.size(), 4u);
  for (const auto& r : inner) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrWindowThread)) << r.error().message();
  }
  op::Ops ops;
  p.frame(ops);
  closeAndEnd(f, p);
}

TEST(Window, OptionsAndActionsBeforeAndAfterCreation) {
  fixture f;
  ASSERT_TRUE(f.w.Option({Title("Pairing"), MinSize(unit::Dp(200), unit::Dp(100))}));
  ASSERT_TRUE(f.w.Perform(system::ActionRaise));
  program p(f.w);
  p.expect<ViewEvent>();
  // The program's title wins over the default; the action waited for the
  // native window.
  auto log = f.fw.log.take();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Configure(Pairing, windowed, 800x600)");
  EXPECT_EQ(log[1], "Perform(16)");
  EXPECT_EQ(f.fw.config.MinSize, (image::Point{200, 100}));
  // Live: a mode action becomes a mode option, the rest goes to the driver.
  ASSERT_TRUE(f.w.Perform(system::ActionMaximize | system::ActionRaise));
  log = f.fw.log.take();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Configure(Pairing, maximized, 800x600)");
  EXPECT_EQ(log[1], "Perform(16)");
  // New options make a frame due.
  p.go();
  p.expect<FrameEvent>();
  op::Ops ops;
  p.frame(ops);
  f.fw.sync();
  closeAndEnd(f, p);
}

// Another thread may raise or configure a window while its program's task is
// creating it (a window registry hands the window out from before its first
// event): nothing is lost, and nothing reaches the driver off its thread.
TEST(Window, OptionsAndActionsWhileTheWindowIsBeingCreated) {
  base::FakeClock clock;
  fakeWindow fw;
  Platform plat = fw.platform(&clock);
  std::mutex mu;
  std::condition_variable cv;
  bool creating = false, goOn = false;
  plat.newWindow = [&, create = plat.newWindow](callbacks& cb, std::vector<Option> opts) {
    {
      std::unique_lock lk(mu);
      creating = true;
      cv.notify_all();
      cv.wait(lk, [&] { return goOn; });
    }
    return create(cb, std::move(opts));
  };
  Window w(plat);
  program p(w);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kHang, [&] { return creating; }));
  }
  std::jthread other([&] {
    EXPECT_TRUE(w.Option({Title("Settings")}));
    EXPECT_TRUE(w.Perform(system::ActionRaise));
  });
  other.join();
  {
    std::lock_guard lk(mu);
    goOn = true;
    cv.notify_all();
  }
  p.expect<ViewEvent>();
  p.go();
  p.expect<FrameEvent>();
  op::Ops ops;
  p.frame(ops);
  fw.sync();
  auto log = fw.log.take();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Configure(Ruvo, windowed, 800x600)");
  EXPECT_EQ(log[1], "Configure(Settings, windowed, 800x600)");
  EXPECT_EQ(log[2], "Perform(16)");
  fw.close();
  EXPECT_FALSE(Valid(p.expect<ViewEvent>()));
  p.go();
  p.expect<DestroyEvent>();
  p.join();
}

TEST(Window, CreationFailureEndsWithTheError) {
  fixture f;
  f.fw.createErr = base::Error("CreateWindow failed");
  auto e = f.w.Event();
  ASSERT_TRUE(std::holds_alternative<DestroyEvent>(e));
  ASSERT_TRUE(std::get<DestroyEvent>(e).Err);
  EXPECT_EQ(std::get<DestroyEvent>(e).Err->message(), "CreateWindow failed");
}

// A window whose thread the system cannot make (it has none left to give)
// ends before it opens, with the error, as one whose creation failed, and
// says so to every later Event; options, actions and its end ask nothing
// more of it. The throw left Event and ended the program.
TEST(Window, AWindowWithoutAThreadEndsBeforeItOpens) {
  fixture f;
  base::testing::FailThreadStarts(1);
  auto e = f.w.Event();
  base::testing::FailThreadStarts(0);
  ASSERT_TRUE(std::holds_alternative<DestroyEvent>(e));
  const std::optional<base::Error> err = std::get<DestroyEvent>(e).Err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrNoThread));
  EXPECT_EQ(err->message().rfind("app: no thread for the window: ", 0), 0u) << err->message();
  EXPECT_TRUE(f.w.Option({Title("later")}));
  EXPECT_TRUE(f.w.Perform(system::ActionRaise));
  bool ran = false;
  EXPECT_TRUE(f.w.Run([&] { ran = true; }));
  EXPECT_TRUE(ran) << "without a window thread the caller runs it";
  auto again = f.w.Event();
  ASSERT_TRUE(std::holds_alternative<DestroyEvent>(again));
  EXPECT_TRUE(std::get<DestroyEvent>(again).Err);
  EXPECT_EQ(f.fw.log.count("Perform(" + std::to_string(system::ActionRaise.v) + ")"), 0u);
}

TEST(Window, RenderingFailuresCloseTheWindowWithTheirError) {
  struct tc {
    const char* name;
    std::function<void(testing::Faults&)> arm;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"no context", [](testing::Faults& fl) { fl.once("NewContext", base::Error("NewContext: no GPU")); },
       "NewContext: no GPU"},
      {"renderer", [](testing::Faults& fl) { fl.once("NewGPU", base::Error("no available GPU driver")); },
       "no available GPU driver"},
      {"device lost again and again",
       [](testing::Faults& fl) { fl.always.emplace("Refresh", base::Error(gpu::ErrDeviceLost)); },
       "GPU device lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    c.arm(f.fw.faults);
    program p(f.w);
    openToFirstFrame(f, p);
    op::Ops ops;
    p.frame(ops);
    auto v = p.expect<ViewEvent>();
    EXPECT_FALSE(Valid(v));
    p.go();
    auto d = p.expect<DestroyEvent>();
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->message(), c.err);
    p.join();
  }
}

TEST(Window, LostDeviceIsMadeAgainAndTheFrameDrawn) {
  fixture f;
  f.fw.faults.once("Frame", base::Error(gpu::ErrDeviceLost));
  f.fw.faults.once("Refresh", base::Error(errOutOfDate));
  program p(f.w);
  op::Ops ops;
  openToFirstFrame(f, p);
  f.fw.log.take();
  p.frame(ops);
  f.fw.sync();
  // An out-of-date surface skips the frame without closing.
  EXPECT_EQ(f.fw.log.take(), (std::vector<std::string>{"NewContext", "Lock", "Refresh"}));
  f.fw.post([&] { f.fw.Loop().ProcessEvent(f.fw.frameAt({520, 600}, true)); });
  p.expect<FrameEvent>();
  p.frame(ops);
  f.fw.sync();
  EXPECT_EQ(
      f.fw.log.take(),
      (std::vector<std::string>{"Refresh", "NewGPU", "Clear(255,255,255,255)", "Frame(520x600)", "Unlock",
                                "Lock", "gpu.Release", "Unlock", "ctx.Release", "NewContext", "Lock",
                                "Refresh", "NewGPU", "Clear(255,255,255,255)", "Frame(520x600)", "Present"}));
  closeAndEnd(f, p);
}

TEST(Window, InputReachesTheRouterAndTheProgram) {
  fixture f;
  f.fw.autoDraw = false;
  program p(f.w);
  op::Ops ops;
  int widget = 0;
  auto record = pressTarget(ops, widget, true);
  openToFirstFrame(f, p);
  p.go(record);
  // The router asks for frames until the widget's filters settle.
  drawUntilSettled(f, p, record);
  const pointer::Event press = primaryPress();
  f.fw.input(press);
  f.fw.sync();
  EXPECT_TRUE(f.fw.animating());
  f.fw.drawIfAnimating();
  auto fe = p.expect<FrameEvent>();
  auto got = fe.Source.Event(pointer::Filter{&widget, pointer::Press});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<pointer::Event>(*got).Position, (f32::Point{10, 10}));
  p.go(record);
  drawUntilSettled(f, p, record);
  // The pointer over the widget's area shows its cursor.
  EXPECT_EQ(f.fw.log.count(fmt::format("SetCursor({})", static_cast<int>(pointer::CursorPointer))), 1u);
  closeAndEnd(f, p);
}

// A redraw the program asks for right after a frame waits out the display
// interval; input that comes then is drawn at once, on the window's clock.
TEST(Window, InputRightAfterAFrameIsDrawnWithoutWaitingOutTheInterval) {
  fixture f;
  f.fw.autoDraw = false;
  program p(f.w);
  op::Ops ops;
  int widget = 0;
  auto record = pressTarget(ops, widget);
  openToFirstFrame(f, p);
  p.go(record);
  drawUntilSettled(f, p, record);
  f.clock.Advance(std::chrono::seconds(1));
  f.w.Invalidate();
  p.expect<WakeupEvent>();
  p.go();
  auto due = f.fw.frameDueIn();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, base::Duration::zero()) << "a redraw after a second without frames waits";
  f.fw.drawIfAnimating();
  p.expect<FrameEvent>();
  p.go(record);
  f.fw.sync();
  ASSERT_FALSE(f.fw.animating());

  f.clock.Advance(std::chrono::milliseconds(1));
  f.w.Invalidate();
  p.expect<WakeupEvent>();
  p.go();
  due = f.fw.frameDueIn();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, kFrameInterval - std::chrono::milliseconds(1));
  const pointer::Event press = primaryPress();
  f.fw.input(press);
  due = f.fw.frameDueIn();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, base::Duration::zero()) << "the press waits for the redraw's interval";
  f.fw.drawIfAnimating();
  auto fe = p.expect<FrameEvent>();
  EXPECT_TRUE(fe.Source.Event(pointer::Filter{&widget, pointer::Press}));
  p.go(record);
  drawUntilSettled(f, p, record);
  closeAndEnd(f, p);
}

// A device's input that reaches the program from another thread asks for its
// frame with InvalidateInput: right after a frame it is drawn at once, where
// a plain redraw waits out the interval. Input asked for while an earlier
// request is still being delivered brings no request of its own, yet the
// frame that request wants is input's too.
TEST(Window, InputFromAnotherThreadIsDrawnAtInputsPace) {
  enum class ask { redraw, input, redrawThenInput, inputThenRedraw };
  struct testCase {
    const char* name;
    ask asked;
    bool atOnce;
  };
  const testCase cases[] = {
      {"a redraw waits out the interval", ask::redraw, false},
      {"input is drawn at once", ask::input, true},
      {"input during a redraw's delivery is drawn at once", ask::redrawThenInput, true},
      {"a redraw during input's delivery keeps input's pace", ask::inputThenRedraw, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixture f;
    f.fw.autoDraw = false;
    program p(f.w);
    op::Ops ops;
    auto record = [&](Event& e) {
      auto& fe = std::get<FrameEvent>(e);
      layout::Context gtx = NewContext(ops, fe);
      fe.Frame(ops);
    };
    openToFirstFrame(f, p);
    p.go(record);
    drawUntilSettled(f, p, record);
    f.clock.Advance(std::chrono::seconds(1));
    f.w.Invalidate();
    p.expect<WakeupEvent>();
    p.go();
    f.fw.drawIfAnimating();
    p.expect<FrameEvent>();
    p.go(record);
    f.fw.sync();
    ASSERT_FALSE(f.fw.animating());

    f.clock.Advance(std::chrono::milliseconds(1));
    if (tc.asked == ask::redraw || tc.asked == ask::redrawThenInput) {
      f.w.Invalidate();
    } else {
      f.w.InvalidateInput();
    }
    p.expect<WakeupEvent>();
    // The program holds the wake-up: the first request is still delivered.
    if (tc.asked == ask::redrawThenInput) f.w.InvalidateInput();
    if (tc.asked == ask::inputThenRedraw) f.w.Invalidate();
    p.go();
    auto due = f.fw.frameDueIn();
    ASSERT_TRUE(due);
    if (tc.atOnce) {
      EXPECT_LE(*due, base::Duration::zero());
    } else {
      EXPECT_EQ(*due, kFrameInterval - std::chrono::milliseconds(1));
    }
    f.fw.drawIfAnimating();
    p.expect<FrameEvent>();
    p.go(record);
    drawUntilSettled(f, p, record);
    closeAndEnd(f, p);
  }
}

// Another task may run a function on the window thread (an option, an action)
// while the program lays a frame out; input that this makes waits for the
// frame's end instead of reaching the router under the program's hands, and
// arrives in the next frame.
TEST(Window, InputMadeWhileTheProgramHoldsAFrameWaitsForItsEnd) {
  fixture f;
  f.fw.autoDraw = false;
  program p(f.w);
  op::Ops ops;
  int widget = 0;
  const pointer::Filter presses{&widget, pointer::Press};
  auto record = pressTarget(ops, widget);
  openToFirstFrame(f, p);
  p.go(record);
  drawUntilSettled(f, p, record);
  f.fw.post([&] { f.fw.Loop().ProcessEvent(f.fw.frameAt({520, 600}, false)); });
  auto fe = p.expect<FrameEvent>();
  const pointer::Event press = primaryPress();
  ASSERT_TRUE(f.w.Run([&] { f.fw.Loop().ProcessEvent(event::Event(press)); }));
  EXPECT_FALSE(fe.Source.Event(presses)) << "input reached the router during the frame";
  p.go(record);
  f.fw.sync();
  EXPECT_TRUE(f.fw.animating());
  f.fw.drawIfAnimating();
  fe = p.expect<FrameEvent>();
  auto got = fe.Source.Event(presses);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<pointer::Event>(*got).Position, (f32::Point{10, 10}));
  p.go(record);
  drawUntilSettled(f, p, record);
  closeAndEnd(f, p);
}

TEST(Window, TabMovesFocusUnlessSomeoneTakesIt) {
  fixture f;
  f.fw.autoDraw = false;
  program p(f.w);
  op::Ops ops;
  int first = 0, second = 0;
  bool firstFocused = false, secondFocused = false;
  auto record = [&](Event& e) {
    auto& fe = std::get<FrameEvent>(e);
    layout::Context gtx = NewContext(ops, fe);
    for (int* w : {&first, &second}) {
      while (gtx.Source.Event(key::FocusFilter{w})) {
      }
      auto c = op::clip::Rect{{0, (w == &first) ? 0 : 50}, {100, (w == &first) ? 50 : 100}}.Push(ops);
      event::Op(ops, w);
      c.Pop();
    }
    firstFocused = gtx.Source.Focused(&first);
    secondFocused = gtx.Source.Focused(&second);
    fe.Frame(ops);
  };
  auto settle = [&] { drawUntilSettled(f, p, record); };
  openToFirstFrame(f, p);
  p.go(record);
  settle();
  struct tc {
    key::Modifiers mods;
    bool first, second;
  };
  // Forward to the first, forward to the second, Ctrl+Tab is a plain key,
  // Shift+Tab back to the first.
  const tc cases[] = {
      {{}, true, false}, {{}, false, true}, {key::ModCtrl, false, true}, {key::ModShift, true, false}};
  for (const auto& c : cases) {
    key::Event tab;
    tab.Name = key::NameTab;
    tab.Modifiers = c.mods;
    f.fw.input(tab);
    settle();
    EXPECT_EQ(firstFocused, c.first) << c.mods.v;
    EXPECT_EQ(secondFocused, c.second) << c.mods.v;
  }
  // Two Tabs before the frame that shows the first: the focus events of the
  // first still wait, and the second moves the focus all the same (on from
  // the second back round to the first).
  key::Event tab;
  tab.Name = key::NameTab;
  f.fw.input(tab);
  f.fw.input(tab);
  settle();
  EXPECT_TRUE(firstFocused);
  EXPECT_FALSE(secondFocused) << "the second Tab was lost";
  closeAndEnd(f, p);
}

TEST(Window, InputMethodTextReplacesTheSelection) {
  fixture f;
  program p(f.w);
  p.expect<ViewEvent>();
  p.go();
  editorState got;
  f.fw.post([&] {
    f.fw.cb().EditorInsert("ab");
    f.fw.cb().EditorInsert("\xF0\x9F\x98\x80");
    got = f.fw.cb().EditorState();
  });
  f.fw.sync();
  EXPECT_EQ(got.state.Selection.Range, (key::Range{3, 3}));
  EXPECT_EQ(got.state.Snippet, (key::Snippet{{0, 3}, "ab\xF0\x9F\x98\x80"}));
  EXPECT_EQ(got.UTF16Index(3), 4);
  closeAndEnd(f, p);
}

TEST(Window, DroppingAnOpenWindowClosesItAndEndsItsThread) {
  base::FakeClock clock;
  fakeWindow fw;
  {
    Window w(fw.platform(&clock));
    ASSERT_TRUE(std::holds_alternative<ViewEvent>(w.Event()));
  }
  EXPECT_EQ(fw.log.count("Perform(64)"), 1u);
}

TEST(WindowThread, StartReturnsOnceTheWindowIsMadeWhileItsThreadRunsOn) {
  enum class calls { once, twice, never };
  for (calls c : {calls::once, calls::twice, calls::never}) {
    SCOPED_TRACE(static_cast<int>(c));
    std::mutex mu;
    std::condition_variable cv;
    bool made = false, release = false, ended = false;  // guarded by mu
    std::jthread t = startWindowThread([&, c](const std::function<void()>& created) {
      {
        std::lock_guard lk(mu);
        made = true;
      }
      // A body that never tells (a driver that failed early) still lets
      // the start go on when it ends.
      if (c == calls::never) return;
      created();
      if (c == calls::twice) created();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      ended = true;
    });
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(made);
      EXPECT_FALSE(ended);
      release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(ended, c != calls::never);
  }
}

TEST(NewContext, InsetsShrinkAndOffsetTheConstraints) {
  op::Ops ops;
  FrameEvent e;
  e.Size = {400, 300};
  e.Metric = {2, 2};
  e.Insets = {unit::Dp(10), unit::Dp(5), unit::Dp(3), unit::Dp(7)};
  layout::Context gtx = NewContext(ops, e);
  EXPECT_EQ(gtx.Constraints.Min, (image::Point{400 - 20, 300 - 30}));
  EXPECT_EQ(gtx.Constraints.Max, gtx.Constraints.Min);
  EXPECT_EQ(gtx.Ops, &ops);
  e.Insets = {};
  EXPECT_EQ(NewContext(ops, e).Constraints.Max, (image::Point{400, 300}));
}

TEST(Config, OptionsApplyInOrderWithTheMetric) {
  Config c;
  const unit::Metric m{1.5f, 1.5f};
  for (const auto& o : {ModeOption(Maximized), Size(unit::Dp(100), unit::Dp(200)), Title("a"), Title("b"),
                        MaxSize(unit::Dp(10), unit::Dp(20)), Decorated(true)})
    o(m, c);
  EXPECT_EQ(c.Mode, Windowed);
  EXPECT_EQ(c.Size, (image::Point{150, 300}));
  EXPECT_EQ(c.MaxSize, (image::Point{15, 30}));
  EXPECT_EQ(c.Title, "b");
  EXPECT_TRUE(c.Decorated);
  EXPECT_EQ(String(Fullscreen), "fullscreen");
  EXPECT_EQ(String(static_cast<WindowMode>(9)), "");
  EXPECT_EQ(String(PortraitOrientation), "portrait");
}

}  // namespace
}  // namespace ruvo::app
