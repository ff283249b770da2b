#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/internal/input/uinput/fake_devfile.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/input/x11/keymap.h"

// clang-format off
// After every other header: Xlib's macros (KeyPress, None, ...) would clash
// with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
namespace {
constexpr int xKeyPress = KeyPress;
constexpr int xKeyRelease = KeyRelease;
}  // namespace
#undef KeyPress
#undef KeyRelease
// clang-format on

namespace kavrin::input::x11 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// How long to wait for injected events to come back from the X server.
constexpr auto eventWait = 5s;
// With no event for this long, everything injected has arrived; used only to
// check that nothing more comes.
constexpr auto quietPeriod = 150ms;

// Xvfb now and then drops a connection in its set-up when clients come and
// go quickly; a test connects again rather than fail on it.
constexpr int connectAttempts = 10;

// A full-screen window with the input focus, on its own connection, that
// keeps what it receives. The tests of this file share one pointer and one
// focus, so each holds a lock file for its whole run (ctest runs them in
// parallel processes).
class testWindow {
 public:
  // `xkb`: a client of the keyboard extension, as most programs are: Xlib
  // takes note of a keymap change when it reads it from the connection, so a
  // key event read in the same batch is looked up in the new keymap. Else a
  // core-protocol client, which refreshes its keymap when it handles the
  // MappingNotify. Connections opened later in the process follow suit.
  explicit testWindow(bool xkb = false) {
    const std::string lockPath = std::string("/tmp/kavrin-input-x11-test") + std::getenv("DISPLAY") + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);

    XkbIgnoreExtension(xkb ? False : True);
    for (int i = 0; i < connectAttempts && dpy_ == nullptr; ++i) dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                         DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    waitFor([](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    events_.clear();
  }

  ~testWindow() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  Display* dpy() const { return dpy_; }

  // Reads events until `done` holds for one of them or the wait runs out;
  // true when it held.
  bool waitFor(const std::function<bool(const XEvent&)>& done, std::chrono::milliseconds wait = eventWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The keymap is read lazily, at lookup time, as every client does.
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == xKeyPress || ev.type == xKeyRelease) {
          keys_.push_back(describeKey(ev));
          if (ev.type == xKeyPress) {
            text_ += keyText(ev);
            typed_ += typedText(ev);
          }
        }
        if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          buttons_.push_back(
              fmt::format("{} {}", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button));
        }
        events_.push_back(ev);
        if (done(ev)) return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
  }

  // Waits for `n` more key or button events of the given kind.
  bool waitKeys(size_t n) {
    const size_t want = keys_.size() + n;
    return keys_.size() >= want || waitFor([&](const XEvent&) { return keys_.size() >= want; });
  }
  bool waitButtons(size_t n) {
    const size_t want = buttons_.size() + n;
    return waitFor([&](const XEvent&) { return buttons_.size() >= want; });
  }
  // Reads whatever still arrives until the events stop.
  void settle() {
    while (waitFor([](const XEvent&) { return true; }, quietPeriod)) {
    }
  }

  std::vector<std::string> keys_;     // "press a", "release Control_L"
  std::vector<std::string> buttons_;  // "press 1"
  std::string text_;                  // characters of the key presses
  std::string typed_;                 // the same as a program reads them, modifiers applied
  std::vector<XEvent> events_;

 private:
  static std::string describeKey(XEvent& ev) {
    const KeySym sym = XLookupKeysym(&ev.xkey, 0);
    const char* name = XKeysymToString(sym);
    return fmt::format("{} {}", ev.type == xKeyPress ? "press" : "release",
                       name != nullptr ? name : fmt::format("0x{:x}", sym));
  }
  static std::string keyText(XEvent& ev) {
    std::string out;
    if (char32_t r = runeForKeysym(XLookupKeysym(&ev.xkey, 0))) base::AppendRune(out, r);
    return out;
  }
  static std::string typedText(XEvent& ev) {
    char buf[32];
    KeySym sym = NoSymbol;
    XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    std::string out;
    if (char32_t r = runeForKeysym(sym)) base::AppendRune(out, r);
    return out;
  }

  int lockFd_ = -1;
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

class X11BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    window_ = std::make_unique<testWindow>(xkbClient_);
    ASSERT_NE(window_->dpy(), nullptr);
    // No virtual devices here: those have tests of their own.
    opener_.Refuse(uinput::uinputPath, base::Error("open /dev/uinput: No such file or directory"));
    opener_.Refuse(uinput::uhidPath, base::Error("open /dev/uhid: No such file or directory"));
    // Without an installer: no test asks for a password.
    auto b = New(clock_, Options{.open = opener_.Opener(), .installGamepad = nullptr});
    for (int i = 1; i < connectAttempts && !b; ++i) {
      b = New(clock_, Options{.open = opener_.Opener(), .installGamepad = nullptr});
    }
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // Waits until the pointer is at (x, y) on the root window; its position then.
  std::pair<int, int> pointerAt(int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + eventWait;
    auto at = pointer();
    while (at != std::make_pair(x, y) && std::chrono::steady_clock::now() < deadline) {
      window_->waitFor([](const XEvent&) { return true; }, 10ms);
      at = pointer();
    }
    return at;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(window_->dpy(), DefaultRootWindow(window_->dpy()), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    return {rx, ry};
  }

  // Taps A three times, the letters swapped on the keyboard between the taps.
  void lettersFollowASwitch();

  bool keyDown(int keycode) {
    char keys[32];
    XQueryKeymap(window_->dpy(), keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

  bool xkbClient_ = false;  // the window is a client of the keyboard extension
  base::FakeClock clock_;
  std::unique_ptr<testWindow> window_;
  uinput::FakeOpener opener_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(X11BackendTest, KeyReachesTheServerAndTheFocusedWindow) {
  constexpr uint16_t keyA = 30;
  ASSERT_TRUE(backend_->KeyPress(keyA, true));
  ASSERT_TRUE(window_->waitKeys(1));
  EXPECT_TRUE(keyDown(keyA + 8));
  ASSERT_TRUE(backend_->KeyPress(keyA, false));
  ASSERT_TRUE(window_->waitKeys(1));
  EXPECT_FALSE(keyDown(keyA + 8));
  EXPECT_THAT(window_->keys_, ElementsAre("press a", "release a"));
}

// Puts the letters given on the keys of US Q and A (lower and upper case),
// the rest of their keysyms as they were, and waits until the window has
// the new mapping (a window that is a client of the keyboard extension reads
// it from its connection with its next events).
class letterSwap {
 public:
  explicit letterSwap(testWindow& window, bool coreClient = true) : window_(window), coreClient_(coreClient) {
    saved_ = XGetKeyboardMapping(window_.dpy(), static_cast<KeyCode>(kUsQ), kUsA - kUsQ + 1, &perCode_);
    EXPECT_NE(saved_, nullptr);
  }
  ~letterSwap() {
    if (saved_ != nullptr) XFree(saved_);
  }
  letterSwap(const letterSwap&) = delete;
  letterSwap& operator=(const letterSwap&) = delete;

  void operator()(KeySym onQ, KeySym onA) {
    ASSERT_NE(saved_, nullptr);
    std::vector<KeySym> q(saved_, saved_ + perCode_),
        a(saved_ + (kUsA - kUsQ) * perCode_, saved_ + (kUsA - kUsQ + 1) * perCode_);
    q[0] = onQ;
    q[1] = onQ - 0x20;
    a[0] = onA;
    a[1] = onA - 0x20;
    Display* dpy = window_.dpy();
    XChangeKeyboardMapping(dpy, kUsQ, perCode_, q.data(), 1);
    XChangeKeyboardMapping(dpy, kUsA, perCode_, a.data(), 1);
    XSync(dpy, False);
    if (coreClient_) {
      ASSERT_TRUE(window_.waitFor([](const XEvent& e) { return e.type == MappingNotify; }));
    }
    window_.settle();
  }

 private:
  static constexpr int kUsQ = 16 + 8, kUsA = 30 + 8;
  testWindow& window_;
  bool coreClient_;
  KeySym* saved_ = nullptr;
  int perCode_ = 0;
};

// Letter keys mean their letters, as the device meant them, whatever the
// layout: on an AZERTY keyboard Ctrl+A selects all rather than quit with
// Ctrl+Q. A key is released where it was pressed, also after the layout
// changed in between.
TEST_F(X11BackendTest, LetterKeysMeanTheirLettersOnAnyLayout) {
  constexpr uint16_t keyA = 30;
  const int usQ = 16 + 8;
  letterSwap setLetters(*window_);
  setLetters(XK_a, XK_q);  // AZERTY: a where QWERTY has q, and the other way round

  ASSERT_TRUE(backend_->KeyPress(keyA, true));
  ASSERT_TRUE(window_->waitKeys(1));
  EXPECT_TRUE(keyDown(usQ));
  setLetters(XK_q, XK_a);  // back to QWERTY while the key is down
  ASSERT_TRUE(backend_->KeyPress(keyA, false));
  ASSERT_TRUE(window_->waitKeys(1));
  EXPECT_FALSE(keyDown(usQ));
  EXPECT_THAT(window_->keys_, ElementsAre("press a", "release q"));
}

// Keys typed one after another follow a layout switched between them: a
// letter pressed once the switch has reached the backend goes out on the
// key that now types it.
TEST_F(X11BackendTest, LetterKeysFollowALayoutSwitchedBetweenThem) { lettersFollowASwitch(); }

void X11BackendTest::lettersFollowASwitch() {
  constexpr uint16_t keyA = 30;
  letterSwap setLetters(*window_, !xkbClient_);
  auto tap = [&](uint16_t code) {
    ASSERT_TRUE(backend_->KeyPress(code, true));
    ASSERT_TRUE(backend_->KeyPress(code, false));
    ASSERT_TRUE(window_->waitKeys(2));
  };
  // Each switch comes a few milliseconds after the key before it.
  tap(keyA);
  setLetters(XK_a, XK_q);  // AZERTY
  clock_.Advance(5ms);
  tap(keyA);
  setLetters(XK_q, XK_a);  // QWERTY again
  clock_.Advance(5ms);
  tap(keyA);
  // The window names each key by the layout of its moment.
  EXPECT_THAT(window_->keys_,
              ElementsAre("press a", "release a", "press a", "release a", "press a", "release a"));
}

TEST_F(X11BackendTest, UnmappedKeysAreRefused) {
  for (uint16_t code : {0, 248, 4000}) {
    auto r = backend_->KeyPress(code, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("unmapped keycode: {}", code));
  }
  window_->settle();
  EXPECT_TRUE(window_->keys_.empty());
}

TEST_F(X11BackendTest, TypesUnicodeTextIncludingBeyondTheBasicPlane) {
  const std::string text = "h\u00E9llo \u65E5\u672C \U0001F3A8";
  ASSERT_TRUE(backend_->TypeText(text));
  ASSERT_TRUE(window_->waitKeys(2 * base::RuneCount(text)));
  EXPECT_EQ(window_->text_, text);

  // Typing again reuses the bindings, and a shifted state changes nothing.
  window_->text_.clear();
  ASSERT_TRUE(backend_->KeyPress(42, true));  // left Shift
  ASSERT_TRUE(backend_->TypeText("\u00E9\U0001F3A8x"));
  ASSERT_TRUE(backend_->KeyPress(42, false));
  ASSERT_TRUE(window_->waitKeys(2 + 6));
  EXPECT_EQ(window_->text_, "\u00E9\U0001F3A8x") << ::testing::PrintToString(window_->keys_);
}

class X11BackendXkbTest : public X11BackendTest {
 protected:
  X11BackendXkbTest() { xkbClient_ = true; }

  // Types `text` on a thread of its own; whenever the backend pauses, the
  // window first reads what has come (as a program reads its connection
  // while no more arrives), `duringPause` runs, then the pause ends.
  base::Result<void> typeReadingAlong(std::string_view text, const std::function<void()>& duringPause = {}) {
    std::atomic<bool> done{false};
    base::Result<void> result;
    std::jthread typer([&] {
      result = backend_->TypeText(text);
      done = true;
    });
    while (!done) {
      if (clock_.Waiters() > 0) {
        window_->settle();
        if (duringPause) duringPause();
        clock_.Advance(1s);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    typer.join();
    return result;
  }
};

// More different characters than the keymap has spare key codes: a code
// bound to a character already typed is bound anew only once the program
// has had time to read that character's keys.
TEST_F(X11BackendXkbTest, TextWithMoreCharactersThanSpareKeyCodesArrivesWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog: 0123456789, PACK MY BOX WITH JUGS!";
  ASSERT_TRUE(typeReadingAlong(text));
  if (window_->text_.size() < text.size()) {
    window_->waitFor([&](const XEvent&) { return window_->text_.size() >= text.size(); });
  }
  EXPECT_EQ(window_->text_, text);
}

// The pause is not spent holding a lock: a key or a button (another
// device's, or handed on by the socket's reader behind it) goes between two
// characters instead of waiting for the pause to end.
TEST_F(X11BackendXkbTest, KeysAndButtonsGoOnWhileATextPauses) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::atomic<bool> typed{false};
  base::Result<void> result;
  std::jthread typer([&] {
    result = backend_->TypeText(text);
    typed = true;
  });
  clock_.BlockUntilWaiters(1);
  std::atomic<bool> done{false};
  std::jthread other([&] {
    EXPECT_TRUE(backend_->KeyPress(42, true));
    EXPECT_TRUE(backend_->KeyPress(42, false));
    EXPECT_TRUE(backend_->MouseButton(1, true));
    EXPECT_TRUE(backend_->MouseButton(1, false));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + eventWait;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done) << "the key and the button waited for the text's pause";
  while (!typed) {
    if (clock_.Waiters() > 0) {
      clock_.Advance(1s);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  typer.join();
  other.join();
  EXPECT_TRUE(result);
}

// Caps Lock on this computer does not change what the device typed, and is
// on for every other input: during the pauses of a long text and after it.
TEST_F(X11BackendXkbTest, CapsLockLeavesTheTextAsItIs) {
  constexpr uint16_t keyCapsLock = 58;
  auto capsLocked = [&] {
    XkbStateRec state{};
    XkbGetState(window_->dpy(), XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  };
  auto toggleCapsLock = [&] {
    ASSERT_TRUE(backend_->KeyPress(keyCapsLock, true));
    ASSERT_TRUE(backend_->KeyPress(keyCapsLock, false));
    ASSERT_TRUE(window_->waitKeys(2));
  };
  toggleCapsLock();
  ASSERT_TRUE(capsLocked());
  struct unlock {
    std::function<void()> f;
    ~unlock() { f(); }
  } atEnd{[&] {
    if (capsLocked()) toggleCapsLock();
  }};
  window_->typed_.clear();

  const std::string text = "Hello, World 42: the quick brown fox jumps over the lazy dog";
  int pauses = 0;
  ASSERT_TRUE(typeReadingAlong(text, [&] {
    pauses++;
    EXPECT_TRUE(capsLocked()) << "during pause " << pauses;
  }));
  if (window_->typed_.size() < text.size()) {
    window_->waitFor([&](const XEvent&) { return window_->typed_.size() >= text.size(); });
  }
  EXPECT_EQ(window_->typed_, text);
  EXPECT_GT(pauses, 0);
  EXPECT_TRUE(capsLocked());
}

// The same where the layout is switched by a client of the keyboard
// extension, as desktops and setxkbmap are: the backend hears of it through
// the extension.
TEST_F(X11BackendXkbTest, LetterKeysFollowALayoutSwitchedBetweenThem) { lettersFollowASwitch(); }

// Where programs use the keyboard extension, as most do, a keymap change
// comes as the extension's event, not as MappingNotify. A layout that
// replaced the code of a character typed before (here it empties that code
// and sets its neighbour again as it was, two codes in one change) is seen:
// the character is bound anew and arrives again, as do the letters.
TEST_F(X11BackendXkbTest, ALayoutChangedBetweenTwoTextsIsSeen) {
  Display* dpy = window_->dpy();
  constexpr KeySym palette = 0x0101F3A8;
  const std::string text = "\U0001F3A8";
  auto typeAndWait = [&](size_t want) {
    ASSERT_TRUE(backend_->TypeText(text + "a"));
    window_->waitFor([&](const XEvent&) { return window_->typed_.size() >= want; });
  };
  typeAndWait(text.size() + 1);
  ASSERT_EQ(window_->typed_, text + "a");
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  ASSERT_NE(map, nullptr);
  int at = 0;
  for (int i = 0; i < maxCode - minCode && at == 0; ++i) {
    if (map[static_cast<ptrdiff_t>(i) * per] == palette) at = minCode + i;
  }
  ASSERT_NE(at, 0) << "the character's code, below the last";
  std::vector<KeySym> two(static_cast<size_t>(2 * per), NoSymbol);
  std::copy_n(map + static_cast<ptrdiff_t>(at + 1 - minCode) * per, per, two.begin() + per);
  XFree(map);
  XChangeKeyboardMapping(dpy, at, per, two.data(), 2);
  XSync(dpy, False);

  typeAndWait(2 * (text.size() + 1));
  EXPECT_EQ(window_->typed_, text + "a" + text + "a");
}

TEST_F(X11BackendTest, TypingEmptyTextSendsNothing) {
  ASSERT_TRUE(backend_->TypeText(""));
  window_->settle();
  EXPECT_TRUE(window_->keys_.empty());
}

TEST_F(X11BackendTest, ClosingRestoresTheSpareKeys) {
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(window_->dpy(), &minCode, &maxCode);
  auto bound = [&] {
    int per = 0;
    KeySym* map =
        XGetKeyboardMapping(window_->dpy(), static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    int n = 0;
    for (int i = 0; i < (maxCode - minCode + 1) * per; ++i) n += map[i] == 0x0101F3A8;
    XFree(map);
    return n;
  };
  ASSERT_TRUE(backend_->TypeText("\U0001F3A8"));
  XSync(window_->dpy(), False);
  EXPECT_GT(bound(), 0);
  ASSERT_TRUE(backend_->Close());
  EXPECT_EQ(bound(), 0);
}

// The keymap is shared with every other program. A binding of ours that a
// change of someone else's left in place is still emptied at the end; a
// code that another program gave symbols of its own keeps them.
TEST_F(X11BackendTest, ClosingEmptiesTheCodesThatHoldOurBindingsAndNoOthers) {
  Display* dpy = window_->dpy();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  // The key codes that hold `sym`.
  auto holding = [&](KeySym sym) {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    std::vector<int> out;
    for (int i = 0; i <= maxCode - minCode; ++i) {
      if (std::count(map + static_cast<ptrdiff_t>(i) * per, map + static_cast<ptrdiff_t>(i + 1) * per, sym) >
          0)
        out.push_back(minCode + i);
    }
    XFree(map);
    return out;
  };
  constexpr KeySym palette = 0x0101F3A8, crown = 0x0101F451;
  ASSERT_TRUE(backend_->TypeText("\U0001F3A8"));
  XSync(dpy, False);
  ASSERT_EQ(holding(palette).size(), 1u);
  // A key of the layout changes, one code at a time as xmodmap does it; the
  // next text finds the spare codes anew.
  letterSwap setLetters(*window_);
  setLetters(XK_a, XK_q);
  ASSERT_TRUE(backend_->TypeText("\U0001F451"));
  XSync(dpy, False);
  const std::vector<int> crownAt = holding(crown);
  ASSERT_EQ(crownAt.size(), 1u);
  // Another program types with the same trick, on the code that holds the
  // crown.
  KeySym theirs[2] = {XK_F35, XK_F35};
  XChangeKeyboardMapping(dpy, crownAt[0], 2, theirs, 1);
  XSync(dpy, False);

  ASSERT_TRUE(backend_->Close());
  EXPECT_TRUE(holding(palette).empty()) << "a binding of ours was left in the keymap";
  EXPECT_EQ(holding(XK_F35), crownAt) << "another program's symbols were emptied";

  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(dpy, crownAt[0], 2, none, 1);
  setLetters(XK_q, XK_a);
}

TEST_F(X11BackendTest, AbsoluteMovesSpanTheRootWindow) {
  const int width = DisplayWidth(window_->dpy(), DefaultScreen(window_->dpy()));
  const int height = DisplayHeight(window_->dpy(), DefaultScreen(window_->dpy()));
  struct {
    uint16_t x, y;
    int px, py;
  } const cases[] = {
      {0, 0, 0, 0},
      {65535, 65535, width - 1, height - 1},
      {32768, 32768, absoluteToPixel(32768, width), absoluteToPixel(32768, height)},
      {16384, 49152, absoluteToPixel(16384, width), absoluteToPixel(49152, height)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(backend_->MouseMoveAbsolute(c.x, c.y));
    EXPECT_EQ(pointerAt(c.px, c.py), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

TEST_F(X11BackendTest, RelativeMovesAndTheirEdges) {
  // Without acceleration, so that the distances are exact.
  XChangePointerControl(window_->dpy(), True, True, 1, 1, 0);
  XSync(window_->dpy(), False);
  ASSERT_TRUE(backend_->MouseMoveAbsolute(0, 0));
  ASSERT_TRUE(backend_->MoveMouse(100, 100));
  EXPECT_EQ(pointerAt(100, 100), std::make_pair(100, 100));
  ASSERT_TRUE(backend_->MoveMouse(25, -40));
  EXPECT_EQ(pointerAt(125, 60), std::make_pair(125, 60));
  ASSERT_TRUE(backend_->MoveMouse(-32768, -32768));
  EXPECT_EQ(pointerAt(0, 0), std::make_pair(0, 0));
}

TEST_F(X11BackendTest, ButtonsArriveAsXButtons) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  for (uint8_t b : {1, 2, 4}) {
    ASSERT_TRUE(backend_->MouseButton(b, true));
    ASSERT_TRUE(backend_->MouseButton(b, false));
  }
  auto bad = backend_->MouseButton(3, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid mouse button: 0x03");
  ASSERT_TRUE(window_->waitButtons(6));
  window_->settle();
  EXPECT_THAT(window_->buttons_,
              ElementsAre("press 1", "release 1", "press 3", "release 3", "press 2", "release 2"));
}

TEST_F(X11BackendTest, DoubleClickPausesBetweenItsClicks) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  base::Result<void> result;
  std::jthread clicker([&] { result = backend_->DoubleClick(1); });
  clock_.BlockUntilWaiters(1);
  ASSERT_TRUE(window_->waitButtons(2));
  EXPECT_THAT(window_->buttons_, ElementsAre("press 1", "release 1"));
  clock_.Advance(50ms);
  clicker.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(window_->waitButtons(2));
  EXPECT_THAT(window_->buttons_, ElementsAre("press 1", "release 1", "press 1", "release 1"));
}

TEST_F(X11BackendTest, WheelNotchesInEveryDirection) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  ASSERT_TRUE(backend_->Scroll(60, ScrollSteps));  // away from the user
  clock_.Advance(300ms);
  ASSERT_TRUE(backend_->Scroll(-60, ScrollContinuous));  // smooth falls back to notches
  clock_.Advance(300ms);
  ASSERT_TRUE(backend_->Scroll(30, ScrollDefault));  // half a notch: nothing yet
  ASSERT_TRUE(backend_->Scroll(0, ScrollDefault));
  ASSERT_TRUE(backend_->HScroll(60, ScrollSteps));
  clock_.Advance(300ms);
  ASSERT_TRUE(backend_->HScroll(-120, ScrollContinuous));
  ASSERT_TRUE(window_->waitButtons(8));
  window_->settle();
  EXPECT_THAT(window_->buttons_, ElementsAre("press 4", "release 4", "press 5", "release 5", "press 7",
                                             "release 7", "press 6", "release 6", "press 6", "release 6"));
}

TEST_F(X11BackendTest, ShortcutHoldsItsKeysAroundTheClick) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  const ShortcutStep steps[] = {{ShortcutHoldKey, 29}, {ShortcutHoldKey, 46}, {ShortcutClick, 1}};
  base::Result<void> result;
  std::jthread player([&] { result = PlayShortcut(*backend_, steps, clock_); });
  clock_.BlockUntilWaiters(1);
  // While the chord waits before its click, other input waits for the lock.
  std::jthread other([&] { (void)backend_->KeyPress(30, true), (void)backend_->KeyPress(30, false); });
  clock_.Advance(genericClickLead);
  player.join();
  other.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(window_->waitKeys(6));
  window_->settle();
  EXPECT_THAT(window_->keys_, ElementsAre("press Control_L", "press c", "release c", "release Control_L",
                                          "press a", "release a"));
  EXPECT_THAT(window_->buttons_, ElementsAre("press 1", "release 1"));
  // The click came between the chord's presses and releases.
  std::vector<int> order;
  for (const XEvent& e : window_->events_) {
    if (e.type == xKeyPress || e.type == xKeyRelease || e.type == ButtonPress || e.type == ButtonRelease) {
      order.push_back(e.type);
    }
  }
  EXPECT_THAT(order, ElementsAre(xKeyPress, xKeyPress, ButtonPress, ButtonRelease, xKeyRelease, xKeyRelease,
                                 xKeyPress, xKeyRelease));
}

// Motion and the wheel never wait for a chord's pause before its click
// (keys and buttons still do: the previous case).
TEST_F(X11BackendTest, MovesAndWheelGoOnWhileAChordWaitsToClick) {
  XChangePointerControl(window_->dpy(), True, True, 1, 1, 0);  // exact distances
  XSync(window_->dpy(), False);
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  const int width = DisplayWidth(window_->dpy(), DefaultScreen(window_->dpy()));
  const int height = DisplayHeight(window_->dpy(), DefaultScreen(window_->dpy()));
  const int x = absoluteToPixel(32768, width), y = absoluteToPixel(32768, height);
  ASSERT_EQ(pointerAt(x, y), std::make_pair(x, y));
  const ShortcutStep steps[] = {{ShortcutHoldKey, 29}, {ShortcutClick, 1}};
  base::Result<void> result;
  std::jthread player([&] { result = PlayShortcut(*backend_, steps, clock_); });
  clock_.BlockUntilWaiters(1);
  std::atomic<bool> done{false};
  std::jthread mover([&] {
    EXPECT_TRUE(backend_->MoveMouse(7, 5));
    EXPECT_TRUE(backend_->Scroll(60, ScrollSteps));
    EXPECT_TRUE(backend_->HScroll(60, ScrollSteps));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + eventWait;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool duringThePause = done;
  if (duringThePause) {
    EXPECT_EQ(pointerAt(x + 7, y + 5), std::make_pair(x + 7, y + 5));
    ASSERT_TRUE(window_->waitButtons(4));
  }
  clock_.Advance(genericClickLead);
  player.join();
  mover.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(duringThePause) << "the move and the wheel waited for the chord's pause";
  ASSERT_TRUE(window_->waitButtons(duringThePause ? 2 : 6));
  window_->settle();
  EXPECT_THAT(window_->buttons_,
              ElementsAre("press 4", "release 4", "press 7", "release 7", "press 1", "release 1"));
}

TEST_F(X11BackendTest, MissingDevicesAreReportedAndNeverBlocked) {
  // Without an installer the controller is not announced as installable.
  EXPECT_EQ(backend_->GamepadSupport(), GamepadNone);
  EXPECT_EQ(backend_->PenSupport(), PenNone);
  EXPECT_TRUE(backend_->GamepadButton(1, true));
  auto pen = backend_->PenInput(1, 2, 3, 4, 5, 6, 7);
  ASSERT_FALSE(pen);
  EXPECT_EQ(pen.error().message(), "pen device not available");
  // Nor is anything attempted on request: a clear error.
  auto install = InstallGamepad(backend_.get());
  ASSERT_FALSE(install);
  EXPECT_TRUE(base::Is(install.error(), errNoGamepadInstaller)) << install.error().message();
}

TEST_F(X11BackendTest, ClosedBackendRefusesEverything) {
  ASSERT_TRUE(backend_->Close());
  ASSERT_TRUE(backend_->Close());
  auto r = backend_->KeyPress(30, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend is closed");
  EXPECT_FALSE(backend_->MoveMouse(1, 1));
  EXPECT_FALSE(backend_->TypeText("a"));
  EXPECT_FALSE(backend_->Scroll(60, ScrollSteps));
  const ShortcutStep steps[] = {{ShortcutHoldKey, 29}};
  EXPECT_FALSE(backend_->Shortcut(steps));
}

TEST(X11BackendNewTest, ReportsADisplayThatCannotBeOpened) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("DISPLAY", ":9999", 1);
  auto b = New();
  if (saved != nullptr) {
    ::setenv("DISPLAY", keep.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "input/x11: cannot open the X display \":9999\"");
}

}  // namespace
}  // namespace kavrin::input::x11
