#include "server/internal/ui/kit/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::ui {
namespace {

// Counts what the registry asks of it.
struct countingWindow {
  std::atomic<int> invalidates{0};
  std::atomic<int> raises{0};
  void Invalidate() { invalidates++; }
  base::Result<void> Perform(ruvo::system::Action a) {
    if (a.Contain(ruvo::system::ActionRaise)) raises++;
    return base::Ok();
  }
};

using registry = BasicWindowRegistry<countingWindow>;

TEST(WindowRegistry, OneWindowPerKind) {
  registry r;
  auto ap = std::make_shared<countingWindow>(), bp = std::make_shared<countingWindow>();
  countingWindow &a = *ap, &b = *bp;
  EXPECT_FALSE(r.IsOpen(WindowSettings));
  EXPECT_EQ(r.Get(WindowSettings), nullptr);
  r.Unregister(WindowSettings);  // not open: nothing happens

  EXPECT_TRUE(r.Register(WindowSettings, ap));
  EXPECT_FALSE(r.Register(WindowSettings, bp));
  EXPECT_EQ(r.Get(WindowSettings).get(), &a) << "a refused registration keeps the first window";
  EXPECT_TRUE(r.IsOpen(WindowSettings));
  EXPECT_FALSE(r.IsOpen(WindowAbout));

  // Asking for the open kind raises it.
  EXPECT_TRUE(r.Raise(WindowSettings));
  EXPECT_EQ(a.raises, 1);
  EXPECT_EQ(b.raises, 0);
  EXPECT_FALSE(r.Raise(WindowAbout));

  // A late runner cannot forget its successor's window.
  r.Unregister(WindowSettings, &b);
  EXPECT_EQ(r.Get(WindowSettings).get(), &a);
  r.Unregister(WindowSettings, &a);
  EXPECT_FALSE(r.IsOpen(WindowSettings));
  EXPECT_TRUE(r.Register(WindowSettings, bp));
  r.Unregister(WindowSettings);
  EXPECT_TRUE(r.Register(WindowSettings, ap));
  EXPECT_EQ(static_cast<int>(WindowSettings), 11);
}

TEST(WindowRegistry, InvalidateAllAsksEachOpenWindowOnce) {
  registry r;
  r.InvalidateAll();  // empty: nothing to do
  std::shared_ptr<countingWindow> w[3];
  for (auto& x : w) x = std::make_shared<countingWindow>();
  ASSERT_TRUE(r.Register(WindowConfig, w[0]));
  ASSERT_TRUE(r.Register(WindowAbout, w[1]));
  ASSERT_TRUE(r.Register(WindowTesting, w[2]));
  r.InvalidateAll();
  for (auto& x : w) EXPECT_EQ(x->invalidates, 1);
  r.Unregister(WindowAbout);
  r.InvalidateAll();
  EXPECT_EQ(w[0]->invalidates, 2);
  EXPECT_EQ(w[1]->invalidates, 1);
  EXPECT_EQ(w[2]->invalidates, 2);
}

// Windows may call back into the registry: it must not hold its lock while
// calling into them.
TEST(WindowRegistry, CallsIntoWindowsOutsideTheLock) {
  struct selfWindow {
    BasicWindowRegistry<selfWindow>* r = nullptr;
    int calls = 0;
    void Invalidate() {
      calls++;
      EXPECT_TRUE(r->IsOpen(WindowConfig));
    }
    base::Result<void> Perform(ruvo::system::Action) {
      calls++;
      r->Unregister(WindowConfig);
      return base::Ok();
    }
  };
  BasicWindowRegistry<selfWindow> sr;
  auto s = std::make_shared<selfWindow>(&sr);
  ASSERT_TRUE(sr.Register(WindowConfig, s));
  sr.InvalidateAll();
  EXPECT_TRUE(sr.Raise(WindowConfig));
  EXPECT_EQ(s->calls, 2);
  EXPECT_FALSE(sr.IsOpen(WindowConfig));
}

// A window whose runner ends while another task is asking it for a frame
// lives until that call is done: callers never reach a destroyed window.
TEST(WindowRegistry, AWindowFoundOutlivesItsRunner) {
  struct journal {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(s));
    }
  } j;
  struct loggedWindow {
    journal& j;
    std::string name;
    std::function<void()> onInvalidate;
    ~loggedWindow() { j.add(name + " destroyed"); }
    void Invalidate() {
      if (onInvalidate) onInvalidate();
      j.add(name + " invalidated");
    }
    base::Result<void> Perform(ruvo::system::Action) { return base::Ok(); }
  };
  BasicWindowRegistry<loggedWindow> r;
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, goOn = false;
  // The main window (first in the map) holds the redraw round up while the
  // About window's runner ends.
  auto first = std::make_shared<loggedWindow>(j, "config", [&] {
    std::unique_lock lk(mu);
    inFirst = true;
    cv.notify_all();
    cv.wait(lk, [&] { return goOn; });
  });
  auto about = std::make_shared<loggedWindow>(j, "about", nullptr);
  ASSERT_TRUE(r.Register(WindowConfig, first));
  ASSERT_TRUE(r.Register(WindowAbout, about));
  std::jthread redraw([&] { r.InvalidateAll(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inFirst; });
  }
  // The About runner: unregisters and lets its window go.
  r.Unregister(WindowAbout, about.get());
  about.reset();
  EXPECT_FALSE(r.IsOpen(WindowAbout));
  {
    std::lock_guard lk(mu);
    goOn = true;
    cv.notify_all();
  }
  redraw.join();
  EXPECT_EQ(j.calls,
            (std::vector<std::string>{"config invalidated", "about invalidated", "about destroyed"}));
  EXPECT_EQ(r.Get(WindowAbout), nullptr);
}

// A runner that is gone without unregistering leaves no window to reach.
TEST(WindowRegistry, AnEndedWindowIsNotOpen) {
  registry r;
  auto w = std::make_shared<countingWindow>();
  ASSERT_TRUE(r.Register(WindowTesting, w));
  w.reset();
  EXPECT_FALSE(r.IsOpen(WindowTesting));
  EXPECT_EQ(r.Get(WindowTesting), nullptr);
  EXPECT_FALSE(r.Raise(WindowTesting));
  r.InvalidateAll();
  auto next = std::make_shared<countingWindow>();
  EXPECT_TRUE(r.Register(WindowTesting, next));
  EXPECT_EQ(r.Get(WindowTesting), next);
}

TEST(WindowRegistry, ManyThreads) {
  registry r;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::shared_ptr<countingWindow>> ws(kThreads);
  for (auto& w : ws) w = std::make_shared<countingWindow>();
  std::atomic<int> wins{0};
  {
    // All race for one kind: exactly one wins.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i] {
        if (r.Register(WindowConfig, ws[i])) wins++;
      });
  }
  EXPECT_EQ(wins, 1);
  std::shared_ptr<countingWindow> winner = r.Get(WindowConfig);
  ASSERT_NE(winner, nullptr);

  // Each thread opens and closes its own kind while all raise and
  // invalidate everything.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i] {
        const auto kind = static_cast<WindowKind>(WindowAddDevice + i);
        for (int n = 0; n < kRounds; n++) {
          // A new window each round, gone with its round: others may still
          // be asking it for a frame.
          auto mine = std::make_shared<countingWindow>();
          if (!r.Register(kind, mine) || r.Get(kind) != mine) failures++;
          if (r.Register(kind, ws[i])) failures++;
          r.InvalidateAll();
          r.Raise(WindowConfig);
          r.Unregister(kind, mine.get());
          if (r.IsOpen(kind)) failures++;
        }
      });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(r.Get(WindowConfig), winner);
  EXPECT_EQ(winner->raises, kThreads * kRounds);
  EXPECT_GE(winner->invalidates, kThreads * kRounds);
  for (int i = 0; i < kThreads; i++) EXPECT_FALSE(r.IsOpen(static_cast<WindowKind>(WindowAddDevice + i)));
}

}  // namespace
}  // namespace kavrin::ui
