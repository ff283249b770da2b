#include "server/internal/ui/tray/tray.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrin::tray {
namespace {

// The icon is served until Quit, from another thread, ends Run.
TEST(TrayRunTest, QuitEndsRun) {
  int opens = 0, quits = 0;
  Tray t(Callbacks{[&] { ++opens; }, [&] { ++quits; }});
  std::thread runner([&] {
    auto r = t.Run();
    EXPECT_TRUE(r) << r.error().message();
  });
  t.Quit();
  t.Quit();
  runner.join();
  // Quit from outside is not the menu's "Quit".
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(opens, 0);
}

TEST(TrayRunTest, QuitBeforeRunEndsIt) {
  Tray t(Callbacks{});
  t.Quit();
  auto r = t.Run();
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace kavrin::tray
