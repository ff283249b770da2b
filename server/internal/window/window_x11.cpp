// The foreground-window watcher on an X11 desktop, through the window
// manager's EWMH hints: the root window's _NET_ACTIVE_WINDOW names the active
// client window, its _NET_WM_NAME (else WM_NAME) the title, its _NET_WM_PID
// the process, whose /proc/<pid>/exe is the application. Executables carry no
// product version here. Focusing asks the window manager to activate a
// window with a _NET_ACTIVE_WINDOW client message and waits a moment for it
// to have done so, since the input that follows is meant for that window.
// Without a window manager the root holds no active window, and the watcher
// reports the empty Info.
//
// Each watch and the focuser use X connections of their own; their X errors
// (a window that vanished while it was read) are swallowed per connection,
// and losing the display ends a watch with an error instead of the process.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/screen/xconn_x11.h"
#include "server/internal/window/window.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
// clang-format on

namespace kavrin::window {
namespace {

namespace log = base::log;

// Titles are cut to what the Windows caption buffer holds, so that both
// platforms report the same bound.
constexpr size_t maxTitleUnits = 511;
// How deep below a top-level window its client window is looked for.
constexpr int maxClientDepth = 4;
// How long the watch waits on a quiet connection before asking Xlib again for
// events it may hold (see run).
constexpr int heldEventRecheckMs = 250;
// _NET_ACTIVE_WINDOW's source indication for a request made on the user's behalf.
constexpr long activeSourceUser = 2;
// How long FocusAt waits for the window manager to activate the window.
constexpr auto activationWait = std::chrono::milliseconds(250);
// How often that wait asks Xlib again for events it may hold (see run).
constexpr int activationRecheckMs = 10;

// ---- Connections whose errors do not end the process ----

int swallowXError(::Display*, xError*, XExtCodes*, int* ret) {
  *ret = 0;
  return 1;  // handled: the process-wide handler is not called
}

// An X connection of this package; closed when dropped.
class connection {
 public:
  static base::Result<std::unique_ptr<connection>> open(const std::string& name) {
    const char* n = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (n == nullptr || *n == '\0')
      return base::Fail("window/x11: cannot open the X display: DISPLAY is not set");
    ::Display* dpy = XOpenDisplay(n);
    if (dpy == nullptr)
      return base::Fail(base::Errorf("window/x11: cannot open the X display {}", base::Quote(n)));
    return std::unique_ptr<connection>(new connection(dpy));
  }
  ~connection() { screen::xconn::Close(dpy); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool lost() const { return lost_.load(); }
  ::Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  ::Display* const dpy;
  const ::Window root;

 private:
  explicit connection(::Display* d) : dpy(d), root(DefaultRootWindow(d)) {
    screen::xconn::Guard(dpy, &lost_);
    if (XExtCodes* codes = XAddExtension(dpy)) XESetError(dpy, codes->extension, swallowXError);
  }

  std::atomic<bool> lost_{false};
};

// ---- Reading windows ----

struct atoms {
  explicit atoms(connection& c)
      : activeWindow(c.atom("_NET_ACTIVE_WINDOW")),
        wmName(c.atom("_NET_WM_NAME")),
        wmPID(c.atom("_NET_WM_PID")),
        utf8(c.atom("UTF8_STRING")),
        wmState(c.atom("WM_STATE")),
        windowType(c.atom("_NET_WM_WINDOW_TYPE")),
        typeDesktop(c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")),
        typeDock(c.atom("_NET_WM_WINDOW_TYPE_DOCK")),
        supportingWMCheck(c.atom("_NET_SUPPORTING_WM_CHECK")) {}
  ::Atom activeWindow, wmName, wmPID, utf8, wmState, windowType, typeDesktop, typeDock, supportingWMCheck;
};

// A property's raw value, or nothing when it is absent, of another type or unreadable.
struct property {
  ::Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~property() {
    if (data != nullptr) XFree(data);
  }
};

bool readProperty(connection& c, ::Window w, ::Atom name, ::Atom type, property& p) {
  unsigned long after = 0;
  const int status = XGetWindowProperty(c.dpy, w, name, 0, LONG_MAX / 4, False, type, &p.type, &p.format,
                                        &p.count, &after, &p.data);
  return status == Success && p.data != nullptr && p.type == type;
}

std::optional<unsigned long> cardinal(connection& c, ::Window w, ::Atom name, ::Atom type) {
  property p;
  if (!readProperty(c, w, name, type, p) || p.format != 32 || p.count < 1) return std::nullopt;
  return reinterpret_cast<unsigned long*>(p.data)[0];
}

// At most maxTitleUnits UTF-16 units of valid UTF-8.
std::string boundedTitle(std::string_view raw) {
  std::string s = base::ToValidUTF8(raw);
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(std::string_view(s).substr(i), size);
    const size_t n = r > 0xFFFF ? 2 : 1;
    if (units + n > maxTitleUnits) break;
    units += n;
    i += size;
  }
  s.resize(i);
  return s;
}

std::string titleOf(connection& c, const atoms& a, ::Window w) {
  property p;
  if (readProperty(c, w, a.wmName, a.utf8, p) && p.format == 8) {
    return boundedTitle(std::string_view(reinterpret_cast<char*>(p.data), p.count));
  }
  XTextProperty text{};
  if (!XGetWMName(c.dpy, w, &text) || text.value == nullptr) return {};
  std::string title;
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(c.dpy, &text, &list, &n) >= Success && list != nullptr) {
    if (n > 0 && list[0] != nullptr) title = list[0];
    XFreeStringList(list);
  }
  XFree(text.value);
  return boundedTitle(title);
}

// The executable of a local process, or empty.
std::string exePath(uint32_t pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  std::string path(buf, size_t(n));
  // An executable replaced on disk (an upgrade) is still the same application.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

Info infoForWindow(connection& c, const atoms& a, ::Window w) {
  Info info;
  if (w == None) return info;
  info.Title = titleOf(c, a, w);
  const std::optional<unsigned long> pid = cardinal(c, w, a.wmPID, XA_CARDINAL);
  if (!pid || *pid == 0 || *pid > UINT32_MAX) return info;
  info.PID = uint32_t(*pid);
  const std::string path = exePath(info.PID);
  if (!path.empty()) info.AppID = appIDFromPath(path);
  return info;
}

::Window activeWindow(connection& c, const atoms& a) {
  return ::Window(cardinal(c, c.root, a.activeWindow, XA_WINDOW).value_or(None));
}

// A window manager that follows EWMH names its check window on the root.
bool hasWindowManager(connection& c, const atoms& a) {
  return cardinal(c, c.root, a.supportingWMCheck, XA_WINDOW).value_or(None) != None;
}

// Waits, for a bounded while, until the window manager has acted on a
// request to activate `w`: it names `w` active, or another window than
// `before` (a dialog that `w` waits on); false when it did not in time.
// Root property changes must be selected.
bool awaitActivation(connection& c, const atoms& a, ::Window w, ::Window before) {
  const auto deadline = std::chrono::steady_clock::now() + activationWait;
  for (;;) {
    while (XPending(c.dpy) > 0) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
    }
    const ::Window active = activeWindow(c, a);
    if (active == w || active != before) return true;
    if (c.lost()) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(c.dpy), POLLIN, 0};
    if (::poll(&fd, 1, int(std::min<long long>(left, activationRecheckMs))) < 0 && errno != EINTR)
      return false;
  }
}

bool hasProperty(connection& c, ::Window w, ::Atom name) {
  int count = 0;
  ::Atom* list = XListProperties(c.dpy, w, &count);
  bool found = false;
  for (int i = 0; i < count; i++) found = found || list[i] == name;
  if (list != nullptr) XFree(list);
  return found;
}

// The client window in a top-level window (a window manager's frame holds it
// lower down): the first one, breadth first, that carries WM_STATE; the
// top-level itself when none does (no window manager).
::Window clientWindow(connection& c, const atoms& a, ::Window top) {
  std::deque<std::pair<::Window, int>> queue{{top, 0}};
  while (!queue.empty()) {
    auto [w, depth] = queue.front();
    queue.pop_front();
    if (hasProperty(c, w, a.wmState)) return w;
    if (depth == maxClientDepth) continue;
    ::Window rootRet = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(c.dpy, w, &rootRet, &parent, &children, &n) == 0) continue;
    for (unsigned i = 0; i < n; i++) queue.emplace_back(children[i], depth + 1);
    if (children != nullptr) XFree(children);
  }
  return top;
}

// The desktop and panels are not application windows to focus.
bool isDesktopOrPanel(connection& c, const atoms& a, ::Window w) {
  property p;
  if (!readProperty(c, w, a.windowType, XA_ATOM, p) || p.format != 32) return false;
  auto* types = reinterpret_cast<unsigned long*>(p.data);
  for (unsigned long i = 0; i < p.count; i++) {
    if (types[i] == a.typeDesktop || types[i] == a.typeDock) return true;
  }
  return false;
}

// ---- The backend ----

class x11Watch {
 public:
  x11Watch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~x11Watch() {
    if (wake_ >= 0) ::close(wake_);
  }
  x11Watch(const x11Watch&) = delete;
  x11Watch& operator=(const x11Watch&) = delete;

  int wakeFd() const { return wake_; }
  // Asks for a refresh at once.
  void poke() { signal(); }
  void stop() {
    stopReq_.store(true);
    signal();
  }
  bool stopRequested() const { return stopReq_.load(); }
  void drain() {
    uint64_t v;
    while (::read(wake_, &v, sizeof v) == sizeof v) {
    }
  }

 private:
  void signal() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  int wake_;
  std::atomic<bool> stopReq_{false};
};

class x11Backend final : public Backend, public Focuser {
 public:
  explicit x11Backend(std::string display) : display_(std::move(display)) {}

  base::Result<Info> ActiveWindow() override {
    std::lock_guard lock(mu_);
    auto c = focusConnLocked();
    if (!c) return base::Fail(c.error());
    atoms a(**c);
    return infoForWindow(**c, a, activeWindow(**c, a));
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (x11Watch* w : watches_) w->stop();
    focus_.reset();
    return base::Ok();
  }

  base::Result<void> Watch(std::stop_token st, const ChangeFunc& onChange) override;
  base::Result<Info> FocusAt(int32_t x, int32_t y) override;

 private:
  base::Result<void> run(x11Watch& w, std::stop_token st, const ChangeFunc& onChange);
  base::Result<connection*> focusConnLocked();

  const std::string display_;
  std::mutex mu_;                      // guards closed_, watches_ and focus_; FocusAt holds it throughout
  bool closed_ = false;                // for good
  std::set<x11Watch*> watches_;        // the running watches
  std::unique_ptr<connection> focus_;  // FocusAt's connection, opened on first use
};

base::Result<void> x11Backend::Watch(std::stop_token st, const ChangeFunc& onChange) {
  x11Watch w;
  if (w.wakeFd() < 0) return base::Fail(base::FromErrno("window/x11: eventfd", errno));
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    watches_.insert(&w);
  }
  auto result = run(w, st, onChange);
  {
    std::lock_guard lock(mu_);
    watches_.erase(&w);
  }
  if (st.stop_requested()) return result ? base::Fail(ErrWatchCanceled) : result;
  return result;
}

base::Result<void> x11Backend::run(x11Watch& w, std::stop_token st, const ChangeFunc& onChange) {
  std::stop_callback onStop(st, [&w] { w.stop(); });
  auto opened = connection::open(display_);
  if (!opened) return base::Fail(opened.error());
  connection& c = **opened;
  const atoms a(c);
  XSelectInput(c.dpy, c.root, PropertyChangeMask);

  infoDedup dedup;
  ::Window fg = None;  // the window whose title is followed
  bool refresh = true;
  for (;;) {
    if (w.stopRequested()) return base::Ok();
    if (refresh) {
      refresh = false;
      Info info;
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::Ok();
        const ::Window active = activeWindow(c, a);
        // Follow the active window's title: select its property changes
        // before reading it, so that no change slips in between.
        if (active != fg) {
          if (fg != None) XSelectInput(c.dpy, fg, NoEventMask);
          if (active != None) XSelectInput(c.dpy, active, PropertyChangeMask | StructureNotifyMask);
          fg = active;
        }
        info = infoForWindow(c, a, active);
      }
      if (dedup.changed(info)) onChange(info);
    }
    while (!refresh && XPending(c.dpy) > 0) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
      if (ev.type == PropertyNotify) {
        const XPropertyEvent& p = ev.xproperty;
        if (p.window == c.root) {
          refresh = p.atom == a.activeWindow;
        } else if (p.window == fg) {
          refresh = p.atom == a.wmName || p.atom == XA_WM_NAME || p.atom == a.wmPID;
        }
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == fg) {
        fg = None;
        refresh = true;
      }
    }
    if (c.lost()) return base::Fail("window/x11: connection to the X display lost");
    if (refresh) continue;
    XFlush(c.dpy);
    // Xlib over XCB may have read an event off the socket already and hold
    // it back until it knows that an earlier request of ours has completed;
    // the socket then stays quiet with the event inside. The bounded wait
    // asks Xlib again, which lets such an event through.
    pollfd fds[2] = {{ConnectionNumber(c.dpy), POLLIN, 0}, {w.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, heldEventRecheckMs) < 0 && errno != EINTR)
      return base::Fail(base::FromErrno("window/x11: poll", errno));
    if (fds[1].revents & POLLIN) {
      w.drain();
      refresh = true;
    }
    if (fds[0].revents & (POLLERR | POLLHUP))
      return base::Fail("window/x11: connection to the X display lost");
  }
}

base::Result<connection*> x11Backend::focusConnLocked() {
  if (focus_ && focus_->lost()) focus_.reset();
  if (!focus_) {
    auto c = connection::open(display_);
    if (!c) return base::Fail(c.error());
    focus_ = std::move(*c);
  }
  return focus_.get();
}

base::Result<Info> x11Backend::FocusAt(int32_t x, int32_t y) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("window/x11: backend closed");
  auto opened = focusConnLocked();
  if (!opened) return base::Fail(opened.error());
  connection& c = **opened;
  const atoms a(c);

  int dx = 0, dy = 0;
  ::Window top = None;
  if (!XTranslateCoordinates(c.dpy, c.root, c.root, x, y, &dx, &dy, &top) || top == None) return Info{};
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.dpy, top, &attrs) || attrs.map_state != IsViewable) return Info{};
  const ::Window client = clientWindow(c, a, top);
  if (isDesktopOrPanel(c, a, client) || isDesktopOrPanel(c, a, top)) return Info{};

  // Keys and buttons that follow must reach this window: with a window
  // manager, which acts on the request in its own time, wait until it has.
  const ::Window before = activeWindow(c, a);
  const bool waitForManager = hasWindowManager(c, a) && before != client;
  if (waitForManager) XSelectInput(c.dpy, c.root, PropertyChangeMask);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = client;
  ev.xclient.message_type = a.activeWindow;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = activeSourceUser;
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = None;
  XSendEvent(c.dpy, c.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(c.dpy, False);
  if (waitForManager) {
    if (!awaitActivation(c, a, client, before)) {
      log::Debug("window/x11: the window manager did not activate the window in time",
                 {{"x", x}, {"y", y}, {"wait", activationWait}});
    }
    XSelectInput(c.dpy, c.root, NoEventMask);
    XSync(c.dpy, False);
    while (XPending(c.dpy) > 0) {
      XEvent drop;
      XNextEvent(c.dpy, &drop);
    }
  }
  if (c.lost()) {
    focus_.reset();
    return base::Fail("window/x11: connection to the X display lost");
  }
  // Running watches look again at once rather than wait for the window manager.
  for (x11Watch* w : watches_) w->poke();
  Info info = infoForWindow(c, a, client);
  log::Debug("window/x11: focused", {{"x", x}, {"y", y}, {"app", info.AppID}});
  return info;
}

}  // namespace

std::shared_ptr<Backend> New(const std::string& display) { return std::make_shared<x11Backend>(display); }

}  // namespace kavrin::window
