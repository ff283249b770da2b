#include "server/internal/notify/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavrin::notify {
namespace {

// Notices that stay open until the test dismisses them all.
struct fakeBoxes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> open;  // guarded by mu
  bool dismissed = false;                                 // guarded by mu
  int closed = 0;                                         // guarded by mu

  // The notice threads keep the boxes alive until they are done with them.
  static shower show(std::shared_ptr<fakeBoxes> self) {
    return [self](const std::string& summary, const std::string& body) {
      std::unique_lock lock(self->mu);
      self->open.emplace_back(summary, body);
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->dismissed; });
      ++self->closed;
      self->cv.notify_all();
    };
  }
  // Waits for other threads; the limit only ends a broken run.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  }
  void dismissAll() {
    std::lock_guard lock(mu);
    dismissed = true;
    cv.notify_all();
  }
};

TEST(NoticeTest, CallersNeverWaitAndBoxesStackUp) {
  auto boxes = std::make_shared<fakeBoxes>();
  // Both return while the first box is still open.
  sendWith("kavrin could not type that", "first", fakeBoxes::show(boxes));
  sendWith("kavrin cannot move the pointer right now", "second", fakeBoxes::show(boxes));
  ASSERT_TRUE(boxes->waitUntil([&] { return boxes->open.size() == 2; }));
  boxes->dismissAll();
  ASSERT_TRUE(boxes->waitUntil([&] { return boxes->closed == 2; }));
}

TEST(NoticeTest, NulCharacterShowsNothing) {
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  int shown = 0;
  sendWith("fine", std::string("bo\0dy", 5), [&](const std::string&, const std::string&) { ++shown; });
  sendWith(std::string("sum\0", 4), "fine", [&](const std::string&, const std::string&) { ++shown; });
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(logs.Has(base::log::Level::kDebug, "notify: body cannot be shown"));
  EXPECT_TRUE(logs.Has(base::log::Level::kDebug, "notify: summary cannot be shown"));
  base::log::SetLevel(base::log::Level::kInfo);
}

// The shower the program sets takes every later notice, each on a thread of
// its own; a later shower replaces it; texts with a NUL still show nothing.
TEST(NoticeTest, SendGoesThroughTheProgramsShower) {
  auto first = std::make_shared<fakeBoxes>();
  auto second = std::make_shared<fakeBoxes>();
  setShower(fakeBoxes::show(first));
  Send("kavrin could not type that", "first");
  Send("kavrin", std::string("bo\0dy", 5));
  ASSERT_TRUE(first->waitUntil([&] { return first->open.size() == 1; }));
  EXPECT_EQ(first->open[0], (std::pair<std::string, std::string>{"kavrin could not type that", "first"}));

  setShower(fakeBoxes::show(second));
  Send("kavrin", "second");
  ASSERT_TRUE(second->waitUntil([&] { return second->open.size() == 1; }));
  setShower({});  // back to the platform's way; nothing is sent through it here
  first->dismissAll();
  second->dismissAll();
  ASSERT_TRUE(first->waitUntil([&] { return first->closed == 1; }));
  ASSERT_TRUE(second->waitUntil([&] { return second->closed == 1; }));
  std::lock_guard lk(first->mu);
  EXPECT_EQ(first->open.size(), 1u);
}

// CloseAll returns once every notice's thread has ended, not before; a
// notice sent while it waits is not shown, and one sent after it shows again.
TEST(NoticeTest, CloseAllWaitsForTheNoticesThreads) {
  const base::log::Level was = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  auto boxes = std::make_shared<fakeBoxes>();
  sendWith("kavrin", "first", fakeBoxes::show(boxes));
  sendWith("kavrin", "second", fakeBoxes::show(boxes));
  ASSERT_TRUE(boxes->waitUntil([&] { return boxes->open.size() == 2; }));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    CloseAll();
    closed = true;
  });
  // The boxes here do not close when asked: CloseAll waits for them.
  int tries = 0;
  while (!logs.Has(base::log::Level::kDebug, "notify: notices are being closed, not shown") &&
         tries++ < 30000) {
    sendWith("kavrin", "while closing", fakeBoxes::show(boxes));
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed);
  boxes->dismissAll();
  closer.join();
  {
    std::lock_guard lock(boxes->mu);
    // Those sent before the closing began are shown, and waited for too.
    EXPECT_EQ(size_t(boxes->closed), boxes->open.size())
        << "CloseAll returned before the notices' threads ended";
  }
  auto later = std::make_shared<fakeBoxes>();
  later->dismissAll();
  sendWith("kavrin", "after", fakeBoxes::show(later));
  ASSERT_TRUE(later->waitUntil([&] { return later->closed == 1; }));
  base::log::SetLevel(was);
}

#ifdef _WIN32
// The platform's message box, still open as the program ends, is closed by
// CloseAll, which returns once its thread has ended: a box that has opened,
// and one whose thread is told before the box is made.
TEST(NoticeTest, CloseAllClosesAnOpenMessageBox) {
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "not yet opened");
    Send("kavrin notice closed at the end", "The program is ending.");
    if (opened) {
      // Another thread's window: polled, the limit only ends a broken run.
      HWND box = nullptr;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (box == nullptr && std::chrono::steady_clock::now() < deadline) {
        box = FindWindowW(nullptr, L"kavrin notice closed at the end");
        if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(box, nullptr) << "the message box never opened";
    }
    CloseAll();
    EXPECT_EQ(FindWindowW(nullptr, L"kavrin notice closed at the end"), nullptr);
  }
}
#endif

TEST(NoticeTest, WarningBoxFlags) { EXPECT_EQ(noticeFlags, 0x50030u); }

}  // namespace
}  // namespace kavrin::notify
