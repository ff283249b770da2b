#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/internal/window/window.h"

namespace kavrin::window {
namespace {

using namespace std::chrono_literals;

TEST(Win32WatchTest, FirstReportThenStopAndClose) {
  auto b = New();
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  base::Result<void> result;
  bool done = false;
  std::jthread t([&](std::stop_token st) {
    auto r = b->Watch(st, [&](const Info&) {
      std::lock_guard lock(mu);
      reports++;
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    result = r;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reports >= 1; }));
  }
  t.request_stop();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrWatchCanceled));
  }
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(b->Watch({}, [](const Info&) {}));
  auto* f = dynamic_cast<Focuser*>(b.get());
  ASSERT_NE(f, nullptr);
  auto r = f->FocusAt(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window/win32: backend closed");
}

TEST(Win32WatchTest, CloseEndsARunningWatch) {
  auto b = New();
  std::promise<base::Result<void>> ended;
  std::atomic<int> reports{0};
  std::jthread t([&] { ended.set_value(b->Watch({}, [&](const Info&) { reports++; })); });
  for (int i = 0; i < 1000 && reports.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b->Close());
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace kavrin::window
