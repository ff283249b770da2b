#include "base/xconn/xconn_x11.h"

#include <gtest/gtest.h>

#include <atomic>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace base::xconn {
namespace {

// A request about a window that does not exist draws a protocol error.
void badRequest(Display* dpy) {
  XMapWindow(dpy, 0x7fffffff);
  XSync(dpy, False);
}

TEST(TolerateErrors, CountsProtocolErrorsInsteadOfEndingTheProcess) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::atomic<bool> lost{false};
  Guard(dpy, &lost);
  TolerateErrors(dpy);
  EXPECT_EQ(ErrorCount(dpy), 0u);
  badRequest(dpy);
  badRequest(dpy);
  EXPECT_EQ(ErrorCount(dpy), 2u);
  // The connection still works.
  EXPECT_NE(XInternAtom(dpy, "WM_PROTOCOLS", False), 0u);
  EXPECT_FALSE(lost);
  Close(dpy);
}

}  // namespace
}  // namespace base::xconn
