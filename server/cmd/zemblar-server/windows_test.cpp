// The window runtime over a fake native window (no display): the order of
// a body's callbacks when the window ends early.
#include "server/cmd/zemblar-server/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/threadset_testing.h"
#include "ruvo/app/fakedriver_testing.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/material/label.h"
#include "server/cmd/zemblar-server/msgdialog.h"
#include "server/cmd/zemblar-server/windows_testing.h"

namespace kavrin {
namespace {

// Only a guard against a hang.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + ruvo::app::testing::kHang;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A frame that asks for the close again, or a copy of the request, closes
// nothing more.
TEST(WindowRuntimeHeadless, CloseOnceClosesOnceForAllCopies) {
  int closes = 0;
  const std::function<void()> close = closeOnce([&] { closes++; });
  const std::function<void()> copy = close;
  close();
  copy();
  close();
  EXPECT_EQ(closes, 1);
  closeOnce(nullptr)();  // an empty request does nothing
}

// A window closed before it ever drew still reports itself shown, and only
// then gone; its kind is free again afterwards.
TEST(WindowRuntimeHeadless, ClosedBeforeItsFirstFrameCallsShownThenOnDestroy) {
  base::FakeClock clock;
  ruvo::app::testing::fakeWindow fw;
  fw.autoDraw = false;
  ui::WindowRegistry registry;
  journal j;
  windowRuntime rt(
      registry, [] { return ui::ThemeDark; }, fw.platform(&clock));
  std::jthread task([&] {
    rt.runWindow({ui::WindowDeleteDevice, "Delete Device", fixedSize(380, 291), false, true},
                 [&](ruvo::app::Window&) {
                   windowBody b;
                   b.frame = [&](ruvo::layout::Context, const ui::Theme&) {
                     j.add("frame");
                     return ruvo::layout::Dimensions{};
                   };
                   b.shown = [&] { j.add("shown"); };
                   b.onDestroy = [&] { j.add("destroyed"); };
                   return b;
                 });
    j.add("returned");
  });
  ASSERT_TRUE(eventually([&] { return registry.IsOpen(ui::WindowDeleteDevice); }));
  fw.close();
  task.join();
  EXPECT_EQ(j.get(), (std::vector<std::string>{"shown", "destroyed", "returned"}));
  EXPECT_FALSE(registry.IsOpen(ui::WindowDeleteDevice));
}

// Windows the system has no thread for (it has none left to give). One
// whose task cannot start does not open: its runner never runs. One whose
// task runs but whose native window gets no thread ends before its first
// frame, as a window that cannot be made does: shown, then gone. Both are
// logged, the kind is free again, and the next one opens. Either throw
// ended the program.
TEST(WindowRuntimeHeadless, AWindowWithoutAThreadDoesNotOpen) {
  base::FakeClock clock;
  ruvo::app::testing::fakeWindow fw;
  ui::WindowRegistry registry;
  journal j;
  windowRuntime rt(
      registry, [] { return ui::ThemeDark; }, fw.platform(&clock));
  base::log::Capture logs;
  base::WaitGroup returned;
  auto runner = [&] {
    rt.runWindow({ui::WindowAbout, "About kavrin", fixedSize(420, 460), false, false}, [&](ruvo::app::Window&) {
      windowBody b;
      b.frame = [&](ruvo::layout::Context, const ui::Theme&) {
        j.add("frame");
        return ruvo::layout::Dimensions{};
      };
      b.shown = [&] { j.add("shown"); };
      b.onDestroy = [&] { j.add("destroyed"); };
      return b;
    });
    j.add("returned");
    returned.Done();
  };

  base::testing::FailThreadStarts(1);
  const bool opened = rt.openWindow(ui::WindowAbout, runner);
  base::testing::FailThreadStarts(0);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(j.get().empty());
  auto rec = logs.Find("a window could not open: no thread for it");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kError);

  // The task's thread is made, its window's is not.
  returned.Add();
  base::testing::FailThreadStarts(1, 1);
  EXPECT_TRUE(rt.openWindow(ui::WindowAbout, runner));
  returned.Wait();
  base::testing::FailThreadStarts(0);
  EXPECT_EQ(j.get(), (std::vector<std::string>{"shown", "destroyed", "returned"}));
  rec = logs.Find("a window could not open");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "title"), "About kavrin");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error").value_or("").rfind("app: no thread for the window: ", 0), 0u);
  EXPECT_FALSE(registry.IsOpen(ui::WindowAbout));

  // The next one is made.
  returned.Add();
  EXPECT_TRUE(rt.openWindow(ui::WindowAbout, runner));
  ASSERT_TRUE(eventually([&] { return fw.threadID() != std::thread::id(); }));
  fw.close();
  returned.Wait();
}

// Message windows the system has no thread for: a blocking one returns as
// though closed, so its caller takes what closing it means (the start-up
// goes on, or quits); one that shows beside its caller is not started. Each
// is logged with its text; the throws ended the program. One whose close on
// a stop request has no thread still shows, and OK closes it.
TEST(MessageDialogHeadless, AMessageWithoutAThreadIsLoggedAndTakenAsClosed) {
  base::FakeClock clock;
  ruvo::app::testing::fakeWindow fw;
  fw.autoDraw = true;
  dialogHooks hooks;
  hooks.platform = fw.platform(&clock);
  const std::unique_ptr<ui::Theme> theme = ui::NewThemeMode(ui::ThemeDark);
  base::log::Capture logs;

  base::testing::FailThreadStarts(1);
  showDialog(*theme, "kavrin", "kavrin cannot listen on port 4444.", theme->Palette.DangerText, hooks);
  base::testing::FailThreadStarts(0);
  auto rec = logs.Find("a message could not be shown");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kError);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "message"), "kavrin cannot listen on port 4444.");

  messageDialogs dialogs([] { return ui::NewThemeMode(ui::ThemeDark); }, hooks);
  base::testing::FailThreadStarts(1);
  const bool started = dialogs.show("Pen", "The pen is drawn by the mouse now.", theme->Palette.TextPrimary);
  base::testing::FailThreadStarts(0);
  EXPECT_FALSE(started);
  EXPECT_EQ(dialogs.open(), 0u);
  rec = logs.Find("a message could not be shown: no thread for it");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "title"), "Pen");

  // Its close on a stop request gets no thread; the window does, and the
  // person closes it.
  base::Chan<char> stop{1};
  std::atomic<bool> made{false};
  std::jthread person([&] {
    made = eventually([&] { return fw.threadID() != std::thread::id(); });
    fw.close();
  });
  base::testing::FailThreadStarts(1);
  showDialog(*theme, "kavrin", "kavrin cannot listen on port 4444.", theme->Palette.DangerText, hooks, &stop);
  EXPECT_TRUE(made);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "a message will stay until it is closed: no thread to close it"));
}

// A task's state that goes with its thread (here the last reference to it,
// in the task's function) may open another window as the thread ends: the
// runtime then finds that finished task to be the calling thread itself,
// which it must not join (the join would throw and end the program).
TEST(WindowRuntimeHeadless, AWindowOpenedAsATasksThreadEndsLeavesThatThreadUnjoined) {
  base::FakeClock clock;
  ruvo::app::testing::fakeWindow fw;
  ui::WindowRegistry registry;
  windowRuntime rt(
      registry, [] { return ui::ThemeDark; }, fw.platform(&clock));
  std::atomic<bool> dropped{false}, opened{false};
  struct opensAtItsEnd {
    windowRuntime& rt;
    std::atomic<bool>& opened;
    ~opensAtItsEnd() {
      rt.openWindow(ui::WindowAbout, [&o = opened] { o = true; });
    }
  };
  auto state = std::make_shared<opensAtItsEnd>(rt, opened);
  rt.openWindow(ui::WindowSettings, [state, &dropped] {
    // The task's own reference is the last one when it ends.
    while (!dropped) std::this_thread::yield();
  });
  state.reset();
  dropped = true;
  ASSERT_TRUE(eventually([&] { return opened.load(); }));
}

// A dialog runner as the program writes one, run headless: its options,
// its text, a click on its button that closes it, and its end.
TEST(WindowRuntimeHeadless, ADialogDrawsTakesAClickAndClosesItself) {
  journal j;
  headlessWindow h(ui::ThemeLight);
  auto st = std::make_shared<ruvo::widget::Clickable>();
  h.open([&] {
    h.rt.runWindow(
        {ui::WindowRenameDevice, "Rename Device", fixedSize(380, 186), false, true},
        [&](ruvo::app::Window& w) {
          windowBody b;
          b.frame = [&, st](ruvo::layout::Context gtx, const ui::Theme& th) {
            if (st->Clicked(gtx)) {
              j.add("clicked");
              (void)w.Perform(ruvo::system::ActionClose);
            }
            gtx.Constraints.Min = {};
            auto d = st->Layout(gtx, [&](ruvo::layout::Context g) {
              return ruvo::widget::material::Label(*th.Material, ruvo::unit::Sp(17), "Save").Layout(g);
            });
            return ruvo::layout::Dimensions{{380, 120}, d.Baseline};
          };
          b.onDestroy = [&] { j.add("destroyed"); };
          return b;
        });
  });
  ASSERT_FALSE(h.ended());
  EXPECT_TRUE(h.registry.IsOpen(ui::WindowRenameDevice));
  EXPECT_EQ(h.config().Title, "Rename Device");
  EXPECT_EQ(h.config().Size, (ruvo::image::Point{380, 186}));
  h.draw();
  ASSERT_GE(h.frameCount(), 1);
  EXPECT_NE(ui::testing::findText(h.texts(), "Save"), nullptr);
  // The fitted height took the content's 120.
  EXPECT_EQ(h.config().Size, (ruvo::image::Point{380, 120}));
  EXPECT_EQ(h.config().MaxSize, (ruvo::image::Point{380, 120}));
  h.click(5, 5);
  ASSERT_TRUE(h.waitEnded());
  EXPECT_EQ(j.get(), (std::vector<std::string>{"clicked", "destroyed"}));
  EXPECT_FALSE(h.registry.IsOpen(ui::WindowRenameDevice));
}

}  // namespace
}  // namespace kavrin
