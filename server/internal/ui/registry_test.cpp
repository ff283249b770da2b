/*
 * Checks a registry that keeps at most one window pointer per kind, using small window types that
 * count the calls made to them. The windows are owned by the tests themselves, so registering one
 * hands over no ownership. The single-threaded tests cover refusing a second window, removal by
 * kind alone or by kind and pointer, and calls fanned out to the open windows. The last test
 * repeats this under contention and compares the counters once the threads have joined.
 */
#include "server/internal/ui/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavrin::ui {
namespace {

// Counts what the registry asks of it.
struct countingWindow {
  // Atomic because ManyThreads has several threads call the same window at once.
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
  countingWindow a, b;
  EXPECT_FALSE(r.IsOpen(WindowSettings));
  EXPECT_EQ(r.Get(WindowSettings), nullptr);
  r.Unregister(WindowSettings);  // not open: nothing happens

  EXPECT_TRUE(r.Register(WindowSettings, &a));
  EXPECT_FALSE(r.Register(WindowSettings, &b));
  EXPECT_EQ(r.Get(WindowSettings), &a) << "a refused registration keeps the first window";
  EXPECT_TRUE(r.IsOpen(WindowSettings));
  EXPECT_FALSE(r.IsOpen(WindowAbout));

  // Asking for the open kind raises it.
  EXPECT_TRUE(r.Raise(WindowSettings));
  EXPECT_EQ(a.raises, 1);
  EXPECT_EQ(b.raises, 0);
  EXPECT_FALSE(r.Raise(WindowAbout));

  // A late runner cannot forget its successor's window.
  r.Unregister(WindowSettings, &b);
  EXPECT_EQ(r.Get(WindowSettings), &a);
  r.Unregister(WindowSettings, &a);
  EXPECT_FALSE(r.IsOpen(WindowSettings));
  EXPECT_TRUE(r.Register(WindowSettings, &b));
  r.Unregister(WindowSettings);
  EXPECT_TRUE(r.Register(WindowSettings, &a));
  EXPECT_EQ(static_cast<int>(WindowSettings), 11);
}

TEST(WindowRegistry, InvalidateAllAsksEachOpenWindowOnce) {
  registry r;
  r.InvalidateAll();  // empty: nothing to do
  countingWindow w[3];
  ASSERT_TRUE(r.Register(WindowConfig, &w[0]));
  ASSERT_TRUE(r.Register(WindowAbout, &w[1]));
  ASSERT_TRUE(r.Register(WindowTesting, &w[2]));
  r.InvalidateAll();
  for (auto& x : w) EXPECT_EQ(x.invalidates, 1);
  // Closing the middle window freezes its count at 1, while the two still open go on to 2.
  r.Unregister(WindowAbout);
  r.InvalidateAll();
  EXPECT_EQ(w[0].invalidates, 2);
  EXPECT_EQ(w[1].invalidates, 1);
  EXPECT_EQ(w[2].invalidates, 2);
}

// Windows may call back into the registry: it must not hold its lock while
// calling into them.
TEST(WindowRegistry, CallsIntoWindowsOutsideTheLock) {
  struct selfWindow {
    BasicWindowRegistry<selfWindow>* r = nullptr;
    int calls = 0;
    void Invalidate() {
      calls++;
      // If InvalidateAll held a non-recursive lock across this call, IsOpen would block here and
      // the test would hang.
      EXPECT_TRUE(r->IsOpen(WindowConfig));
    }
    base::Result<void> Perform(ruvo::system::Action) {
      calls++;
      // The window removes itself while the registry is still inside its call to it; Raise must
      // cope with that and still return true.
      r->Unregister(WindowConfig);
      return base::Ok();
    }
  };
  BasicWindowRegistry<selfWindow> sr;
  selfWindow s{&sr};
  ASSERT_TRUE(sr.Register(WindowConfig, &s));
  sr.InvalidateAll();
  EXPECT_TRUE(sr.Raise(WindowConfig));
  EXPECT_EQ(s.calls, 2);
  EXPECT_FALSE(sr.IsOpen(WindowConfig));
}

TEST(WindowRegistry, ManyThreads) {
  registry r;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<countingWindow> ws(kThreads);
  std::atomic<int> wins{0};
  {
    // All race for one kind: exactly one wins.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i] {
        if (r.Register(WindowConfig, &ws[i])) wins++;
      });
  }
  // The jthreads join when the scope above closes, so the count is final here.
  EXPECT_EQ(wins, 1);
  countingWindow* winner = r.Get(WindowConfig);
  ASSERT_NE(winner, nullptr);

  // Each thread opens and closes its own kind while all raise and
  // invalidate everything.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i] {
        // Thread i takes the kind i places after WindowAddDevice. None of these may equal
        // WindowConfig, which the winner holds during the whole loop.
        const auto kind = static_cast<WindowKind>(WindowAddDevice + i);
        countingWindow mine;
        for (int n = 0; n < kRounds; n++) {
          if (!r.Register(kind, &mine) || r.Get(kind) != &mine) failures++;
          // The kind is held by mine at this point, so a successful registration counts as a
          // failure.
          if (r.Register(kind, &ws[i])) failures++;
          r.InvalidateAll();
          r.Raise(WindowConfig);
          r.Unregister(kind, &mine);
          if (r.IsOpen(kind)) failures++;
        }
      });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(r.Get(WindowConfig), winner);
  // 8 threads times 500 rounds make exactly 4000 raises; a lost one shows up here.
  EXPECT_EQ(winner->raises, kThreads * kRounds);
  EXPECT_GE(winner->invalidates, kThreads * kRounds);
  for (int i = 0; i < kThreads; i++) EXPECT_FALSE(r.IsOpen(static_cast<WindowKind>(WindowAddDevice + i)));
}

}  // namespace
}  // namespace kavrin::ui
