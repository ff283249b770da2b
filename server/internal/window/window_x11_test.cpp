#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exepath.h"
#include "server/internal/window/window.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace kavrin::window {
namespace {

using namespace std::chrono_literals;

constexpr auto reportWait = 10s;

// The tests share the root window's properties, so each holds a lock file
// for its whole run (ctest runs them in parallel processes).
class displayLock {
 public:
  displayLock() {
    const char* d = std::getenv("DISPLAY");
    const std::string path = std::string("/tmp/kavrin-window-x11-test") + (d ? d : "") + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~displayLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The test's own client: makes windows and sets the properties a window
// manager and applications would.
class client {
 public:
  client() {
    // Xvfb now and then drops a connection in its set-up when clients come
    // and go quickly; connect again rather than skip.
    for (int i = 0; i < 10 && dpy == nullptr; i++) {
      dpy = XOpenDisplay(nullptr);
      if (dpy == nullptr) std::this_thread::sleep_for(50ms);
    }
    if (dpy == nullptr) return;
    // Windows a test destroyed itself are destroyed again at the end.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    root = DefaultRootWindow(dpy);
    XDeleteProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"));
    XSync(dpy, False);
  }
  ~client() {
    if (dpy == nullptr) return;
    XDeleteProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"));
    for (::Window w : made_) XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
  }

  ::Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  ::Window window(int x, int y, int w, int h, bool map = true) {
    ::Window win = XCreateSimpleWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, 0, 0);
    made_.push_back(win);
    if (map) XMapRaised(dpy, win);
    XSync(dpy, False);
    return win;
  }
  void title(::Window w, const std::string& t) {
    XChangeProperty(dpy, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
    XSync(dpy, False);
  }
  void pid(::Window w, long pid) {
    XChangeProperty(dpy, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(dpy, False);
  }
  void type(::Window w, const char* t) {
    long v = long(atom(t));
    XChangeProperty(dpy, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XSync(dpy, False);
  }
  void activate(::Window w) {
    long v = long(w);
    XChangeProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XSync(dpy, False);
  }

  ::Display* dpy = nullptr;
  ::Window root = None;

 private:
  std::vector<::Window> made_;
};

// The reports of one watch, run on a thread of the test.
class watcher {
 public:
  explicit watcher(std::shared_ptr<Backend> b) : b_(std::move(b)) {
    thread_ = std::jthread([this](std::stop_token st) {
      auto r = b_->Watch(st, [this](const Info& info) {
        std::lock_guard lock(mu_);
        infos_.push_back(info);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      result_ = r;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~watcher() { thread_.request_stop(); }

  // Waits for at least n reports and returns them all.
  std::vector<Info> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, reportWait, [&] { return infos_.size() >= n; });
    return infos_;
  }
  base::Result<void> stopAndWait(bool requestStop) {
    if (requestStop) thread_.request_stop();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, reportWait, [&] { return done_; });
    EXPECT_TRUE(done_);
    return result_;
  }

 private:
  std::shared_ptr<Backend> b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Info> infos_;  // guarded by mu_
  bool done_ = false;
  base::Result<void> result_;
  std::jthread thread_;
};

std::string selfAppID() {
  const auto exe = base::ExecutablePath();
  return appIDFromPath(exe ? exe->string() : std::string());
}

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (c_.dpy == nullptr) GTEST_SKIP() << "no X display";
  }
  displayLock lock_;
  client c_;
};

TEST_F(X11WindowTest, WatchReportsActiveWindowAndTitleChanges) {
  const ::Window a = c_.window(0, 0, 100, 100);
  c_.title(a, "Alpha");
  c_.pid(a, ::getpid());
  const ::Window b = c_.window(100, 0, 100, 100);
  c_.title(b, "Beta");

  auto backend = New();
  watcher w(backend);
  const Info alpha{"Alpha", selfAppID(), "", uint32_t(::getpid())};
  // No window manager has named an active window yet.
  EXPECT_EQ(w.waitFor(1).back(), Info{});
  c_.activate(a);
  EXPECT_EQ(w.waitFor(2).back(), alpha);
  c_.title(a, "Alpha 2");
  EXPECT_EQ(w.waitFor(3).back().Title, "Alpha 2");
  c_.title(a, "Alpha");
  EXPECT_EQ(w.waitFor(4).back(), alpha);
  c_.activate(b);
  EXPECT_EQ(w.waitFor(5).back(), (Info{"Beta", "", "", 0}));
  // Neither a title change of a window in the back nor the same active
  // window named again is reported; the next real change comes next.
  c_.title(a, "Alpha 3");
  c_.activate(b);
  c_.title(b, "Beta 2");
  const std::vector<Info> got = w.waitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], (Info{"Beta 2", "", "", 0}));
  EXPECT_TRUE(base::Is(w.stopAndWait(true).error(), ErrWatchCanceled));
}

TEST_F(X11WindowTest, LongAndInvalidTitlesAreBounded) {
  const ::Window a = c_.window(0, 0, 50, 50);
  c_.title(a, std::string(600, 'x') + "\xff");
  c_.activate(a);
  auto backend = New();
  watcher w(backend);
  EXPECT_EQ(w.waitFor(1).back().Title, std::string(511, 'x'));
  c_.title(a, "ok\xff");
  EXPECT_EQ(w.waitFor(2).back().Title, "ok\xEF\xBF\xBD");
}

TEST_F(X11WindowTest, ActiveWindowDestroyed) {
  const ::Window a = c_.window(0, 0, 50, 50);
  c_.title(a, "Gone soon");
  c_.activate(a);
  auto backend = New();
  watcher w(backend);
  EXPECT_EQ(w.waitFor(1).back().Title, "Gone soon");
  XDestroyWindow(c_.dpy, a);
  XSync(c_.dpy, False);
  // The root still names it (no window manager cleans up): nothing readable.
  EXPECT_EQ(w.waitFor(2).back(), Info{});
}

TEST_F(X11WindowTest, CloseEndsWatchesWithoutError) {
  auto backend = New();
  watcher w(backend);
  w.waitFor(1);
  ASSERT_TRUE(backend->Close());
  EXPECT_TRUE(w.stopAndWait(false));
  // A closed backend returns at once and reports nothing.
  int calls = 0;
  EXPECT_TRUE(backend->Watch({}, [&](const Info&) { calls++; }));
  EXPECT_EQ(calls, 0);
  auto* f = dynamic_cast<Focuser*>(backend.get());
  ASSERT_NE(f, nullptr);
  auto r = f->FocusAt(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window/x11: backend closed");
}

TEST_F(X11WindowTest, WatchWithoutDisplayFails) {
  auto backend = New(":999");
  watcher w(backend);
  auto r = w.stopAndWait(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window/x11: cannot open the X display \":999\"");
}

// Waits for the next _NET_ACTIVE_WINDOW request on the test's client, which
// plays the window manager.
std::optional<XClientMessageEvent> nextActivation(client& c) {
  const auto deadline = std::chrono::steady_clock::now() + reportWait;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(c.dpy) > 0) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == c.atom("_NET_ACTIVE_WINDOW"))
        return ev.xclient;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST_F(X11WindowTest, FocusAtAsksTheWindowManagerToActivate) {
  const ::Window desktop = c_.window(0, 0, 400, 300);
  c_.type(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP");
  const ::Window dock = c_.window(0, 250, 400, 50);
  c_.type(dock, "_NET_WM_WINDOW_TYPE_DOCK");
  const ::Window a = c_.window(10, 10, 100, 100);
  c_.title(a, "Alpha");
  c_.pid(a, ::getpid());
  const ::Window b = c_.window(200, 10, 100, 100);
  c_.title(b, "Beta");
  // The test plays the window manager from here on.
  XSelectInput(c_.dpy, c_.root, SubstructureRedirectMask);
  XSync(c_.dpy, False);

  auto backend = New();
  watcher w(backend);
  w.waitFor(1);
  auto* f = dynamic_cast<Focuser*>(backend.get());
  ASSERT_NE(f, nullptr);

  // The desktop, a panel and the bare root are not focused.
  for (auto [x, y] : {std::pair{150, 150}, std::pair{50, 270}, std::pair{500, 500}}) {
    auto r = f->FocusAt(x, y);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Info{}) << x << "," << y;
  }
  auto r = f->FocusAt(50, 50);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Info{"Alpha", selfAppID(), "", uint32_t(::getpid())}));
  auto msg = nextActivation(c_);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->window, a);  // the first request: none was sent for the desktop or the panel
  EXPECT_EQ(msg->format, 32);
  EXPECT_EQ(msg->data.l[0], 2);

  r = f->FocusAt(250, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "Beta");
  msg = nextActivation(c_);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->window, b);
  // The window manager answers by naming it active; the watch follows.
  c_.activate(b);
  EXPECT_EQ(w.waitFor(2).back().Title, "Beta");
}

// A window manager acts on an activation request a moment later, in its own
// process; the keys and buttons of a gesture that follow FocusAt at once must
// reach the window it focused, not the one that had the focus before.
TEST_F(X11WindowTest, FocusAtReturnsOnceTheWindowManagerHasActivatedTheWindow) {
  const ::Window before = c_.window(200, 10, 100, 100);
  const ::Window a = c_.window(10, 10, 100, 100);
  c_.title(a, "Alpha");
  XSetInputFocus(c_.dpy, before, RevertToParent, CurrentTime);
  c_.activate(before);
  // A window manager announces itself on the root window.
  const ::Window check = c_.window(0, 0, 1, 1, false);
  long checkID = long(check);
  XChangeProperty(c_.dpy, c_.root, c_.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&checkID), 1);
  XSync(c_.dpy, False);

  client wm;
  ASSERT_NE(wm.dpy, nullptr);
  XSelectInput(wm.dpy, wm.root, SubstructureRedirectMask);
  XSync(wm.dpy, False);
  std::jthread manager([&wm] {
    auto msg = nextActivation(wm);
    if (!msg) return;
    std::this_thread::sleep_for(50ms);  // the window manager's own work
    XSetInputFocus(wm.dpy, msg->window, RevertToParent, CurrentTime);
    wm.activate(msg->window);
  });

  auto f = std::dynamic_pointer_cast<Focuser>(New());
  ASSERT_NE(f, nullptr);
  auto r = f->FocusAt(50, 50);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "Alpha");
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(c_.dpy, &focus, &revert);
  EXPECT_EQ(focus, a);
  manager.join();
  XDeleteProperty(c_.dpy, c_.root, c_.atom("_NET_SUPPORTING_WM_CHECK"));
  XSync(c_.dpy, False);
}

}  // namespace
}  // namespace kavrin::window
