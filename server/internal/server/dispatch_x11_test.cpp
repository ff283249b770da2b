// The whole path on a real X display: a simulated device's messages over
// DTLS move the X pointer and press X keys through the XTest backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "server/internal/input/x11/backend.h"
#include "server/internal/server/dispatch_testing.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#undef KeyPress
#undef KeyRelease
// clang-format on

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

// Linux KEY_A; X key codes are Linux codes plus 8.
constexpr uint16_t kKeyA = 30;
constexpr int kXKeyA = kKeyA + 8;

// Polls `pred` on real time for a bounded while.
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 300; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class DispatchX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    // The input tests of this display share its pointer and keyboard.
    lockFd_ = ::open((std::string("/tmp/kavrin-input-x11-test") + display + ".lock").c_str(),
                     O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    auto b = input::x11::New();
    ASSERT_TRUE(b) << b.error().message();
    loop.Start(std::shared_ptr<input::x11::Backend>(std::move(*b)));
  }
  void TearDown() override {
    loop.server.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  bool keyDown(int keycode) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }

  LoopbackServer loop;
  Display* dpy_ = nullptr;
  int lockFd_ = -1;
};

TEST_F(DispatchX11, DeviceMovesThePointerAndItsHeldKeyIsReleasedAtDisconnect) {
  const int w = DisplayWidth(dpy_, DefaultScreen(dpy_)), h = DisplayHeight(dpy_, DefaultScreen(dpy_));
  auto c = loop.Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(le16Msg(protocol::OpcodeMoveAbs, 32768, 32768)));
  EXPECT_TRUE(eventually([&] {
    auto [x, y] = pointer();
    return std::abs(x - w / 2) <= 1 && std::abs(y - h / 2) <= 1;
  })) << "pointer at "
      << pointer().first << "," << pointer().second;
  ASSERT_TRUE(c->Send(le16Msg(protocol::OpcodeMove, uint16_t(-10), 5)));
  EXPECT_TRUE(eventually([&] { return pointer().first < w / 2 - 1; }));

  ASSERT_TRUE(c->Send(keyMsg(kKeyA, 1)));
  EXPECT_TRUE(eventually([&] { return keyDown(kXKeyA); }));
  ASSERT_TRUE(loop.server->Disconnect(loop.id.deviceID));
  EXPECT_TRUE(eventually([&] { return !keyDown(kXKeyA); }));  // released during the teardown
}

}  // namespace
}  // namespace kavrin::server
