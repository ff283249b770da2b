// Losing the X server under the program is one of its stop requests: the
// wait names it, and the thread that found the connection lost goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include "server/cmd/zemblar-server/platform.h"
#include "server/internal/screen/xconn_x11.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace kavrin {
namespace {

TEST(StopRequestTest, LosingTheXServerIsAStopRequest) {
  // The X server is started with the stop signals open: it inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  auto xvfb = std::make_unique<testing::PrivateXServer>(320, 240);
  ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
  prepareStopRequests();

  ::Display* dpy = XOpenDisplay(xvfb->name().c_str());
  ASSERT_NE(dpy, nullptr);
  std::atomic<bool> lost{false};
  screen::xconn::Guard(dpy, &lost);
  XSync(dpy, False);
  EXPECT_FALSE(lost.load());

  xvfb.reset();
  XSync(dpy, False);  // finds the connection gone; Xlib must not end the process
  EXPECT_TRUE(lost.load());
  EXPECT_EQ(waitForStopRequest(), "X server connection lost");
  screen::xconn::Close(dpy);
}

}  // namespace
}  // namespace kavrin
