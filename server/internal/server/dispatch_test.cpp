/*
 * Drives a server with encoded device messages and checks what comes out: calls on a fake input
 * backend, events for the shell, replies to the device and log records. The fixture tests hand
 * messages to the server through send() and time them on a clock moved by hand, while the
 * end-to-end tests pass them over a real loopback connection and wait for the backend to catch up.
 * Much of the code concerns state that outlives a message, such as held keys, buttons, deflected
 * axes and engaged pan or zoom gestures, and how it is let go at teardown. Such tests send the
 * presses, empty the recorders and then tear down, so that the releases stand alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/text.h"
#include "base/threadset_testing.h"
#include "server/internal/panzoom/panzoom.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using Strings = std::vector<std::string>;

// One row per message kind: the bytes in, and what the backend, the shell
// and the device see.
struct RouteCase {
  const char* name;
  // Sent in order to one server, so a row can build up state first: the KEY row presses 30 with
  // state 1 before state 2 lets it go.
  std::vector<base::Bytes> in;
  // Compared whole and in order; an empty list therefore asserts that nothing was injected, not
  // that the row does not care.
  Strings calls;
  Strings events;
  std::vector<base::Bytes> replies;
  const char* log;  // the record the last message leaves
  // Rows that leave this out expect a debug record; the unknown opcode and the badly sized MOVE
  // name kWarn.
  Level level = Level::kDebug;
};

TEST_F(DispatchFixture, EveryMessageKindIsRoutedAsItsRowSays) {
  // Multi-byte fields are little-endian: 0x9C 0xFF is 0xFF9C, which is -100 as a signed axis
  // value, and 0xDC 0x05 is 0x05DC, or 1500. SCROLL flips the sign of its first field while
  // HSCROLL does not. The lowest value, -32768, has no positive counterpart in 16 bits, so its
  // negation is expected to stop at 32767.
  const RouteCase cases[] = {
      {"MOVE", {le16Msg(0x01, 5, uint16_t(-3))}, {"MoveMouse(5, -3)"}, {}, {}, "recv MOVE"},
      {"BTN",
       {msg({0x02, 1, 1}), msg({0x02, 1, 0})},
       {"MouseButton(1, true)", "MouseButton(1, false)"},
       {},
       {},
       "recv BTN"},
      {"SCROLL negated", {msg({0x03, 3, 0, 1})}, {"Scroll(-3, 1)"}, {}, {}, "recv SCROLL"},
      {"SCROLL most negative", {msg({0x03, 0x00, 0x80, 0})}, {"Scroll(32767, 0)"}, {}, {}, "recv SCROLL"},
      {"HSCROLL", {msg({0x04, 3, 0, 2})}, {"HScroll(3, 2)"}, {}, {}, "recv HSCROLL"},
      {"DBLCLICK", {msg({0x05, 2})}, {"DoubleClick(2)"}, {}, {}, "recv DBLCLICK"},
      {"KEY state 2 releases",
       {keyMsg(30, 1), keyMsg(30, 2)},
       {"KeyPress(30, true)", "KeyPress(30, false)"},
       {"OnKeyEvent(30, true)", "OnKeyEvent(30, false)"},
       {},
       "recv KEY"},
      {"GAMEPAD_AXIS",
       {msg({0x07, 2, 0x9C, 0xFF})},
       {"GamepadAxis(2, -100)"},
       {"OnGamepadAxis(dev-a, 2, -100)"},
       {},
       "recv GAMEPAD_AXIS"},
      {"GAMEPAD_BTN",
       {msg({0x08, 3, 1})},
       {"GamepadButton(3, true)"},
       {"OnGamepadButton(dev-a, 3, true)"},
       {},
       "recv GAMEPAD_BTN"},
      {"PING",
       {msg({0x09, 1, 2, 3, 4, 5, 6, 7, 8})},
       {},
       {},
       {msg({0x0A, 1, 2, 3, 4, 5, 6, 7, 8})},
       "recv PING"},
      {"LATENCY_REPORT",
       {msg({0x0B, 0xDC, 0x05, 0, 0, 0, 0, 1, 0})},
       {},
       {"OnLatencyUpdate(dev-a, 1500)"},
       {},
       "recv LATENCY_REPORT"},
      {"PEN",
       {penMsg(0x03, 1000, 2000, 512)},
       {"PenInput(0x03, 1000, 2000, 512, 0, 0, 0)"},
       {"OnPenInput(0x03, 1000, 2000, 512, 0, 0, 0)"},
       {},
       "recv PEN"},
      {"TILE_NACK", {msg({0x11, 0, 0})}, {}, {}, {}, "recv TILE_NACK"},
      {"MODE_SWITCH", {msg({0x13, 3})}, {}, {"OnModeSwitch(dev-a, 3)"}, {}, "recv MODE_SWITCH"},
      {"GESTURE mapped",
       {msg({0x16, 3, 0})},
       {"KeyPress(125, true)", "KeyPress(15, true)", "KeyPress(15, false)", "KeyPress(125, false)"},
       {},
       {},
       "recv GESTURE"},
      {"GESTURE unmapped", {msg({0x16, 4, 0})}, {}, {}, {}, "unmapped gesture"},
      {"TEXT", {textMsg("h\xC3\xA9")}, {"TypeText(\"h\xC3\xA9\")"}, {}, {}, "recv TEXT"},
      {"MOVE_ABS", {le16Msg(0x1B, 100, 200)}, {"MouseMoveAbsolute(100, 200)"}, {}, {}, "recv MOVE_ABS"},
      {"WATCH", {msg({0x1D, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 1, 0})}, {}, {}, {}, "recv WATCH"},
      {"UNWATCH", {msg({0x1E, 0})}, {}, {}, {}, "recv UNWATCH"},
      {"STREAM_SETTINGS", {msg({0x1F, 80, 30, 1})}, {}, {}, {}, "recv STREAM_SETTINGS"},
      {"PANZOOM",
       {msg({0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
       {},
       {"OnPanZoom(dev-a, 0)"},
       {},
       "recv PANZOOM"},
      {"SHORTCUT",
       {shortcutMsg({{1, 29}, {1, 46}, {3, 0}})},
       {"Shortcut(1:29 1:46)"},
       {"OnKeyEvent(29, true)", "OnKeyEvent(46, true)", "OnKeyEvent(46, false)", "OnKeyEvent(29, false)"},
       {},
       "recv SHORTCUT"},
      {"VERSION again", {msg({0x12, 11})}, {}, {}, {}, "recv VERSION again"},
      {"unknown opcode", {msg({0x15})}, {}, {}, {msg({0x14, 0x15})}, "unknown opcode", Level::kWarn},
      {"MOVE of the wrong size", {msg({0x01, 1, 0, 1})}, {}, {}, {}, "parse error", Level::kWarn},
  };
  DebugLogs debug;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new backend and server. GAMEPAD_BTN, for instance, leaves button 3 pressed,
    // and that must not carry over into the exact comparisons of the next row.
    build(std::make_shared<input::FakeFullBackend>());
    writer = std::make_shared<RecordingWriter>();
    base::log::Capture logs;
    for (const auto& m : c.in) send(m);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(events.Lines(), c.events);
    EXPECT_EQ(writer->Sent(), c.replies);
    auto rec = logs.Records();
    // Guards rec.back() in the failure text below, which would be undefined on an empty list.
    // Being an ASSERT, it also ends the test, so later rows do not run.
    ASSERT_FALSE(rec.empty());
    EXPECT_TRUE(logs.Has(c.level, c.log)) << "last record: " << rec.back().msg;
  }
}

TEST_F(DispatchFixture, RecvRecordsCarryTheDeviceThenTheMessageFields) {
  DebugLogs debug;
  base::log::Capture logs;
  send(penMsg(0x05, 7, 8, 9));
  // The scale bytes 0x80 0x01 are 0x0180 = 384 in 8.8 fixed point, and 384 / 256 gives the 1.5
  // expected in the record.
  send(msg({0x20, 0, 1, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 0}));
  send(msg({0x24}));
  auto pen = logs.Find("recv PEN");
  ASSERT_TRUE(pen);
  Strings keys;
  for (const auto& a : pen->attrs) keys.push_back(a.key);
  // The order is part of the check: the device comes first, then the fields, which is why the two
  // lookups below can go by index.
  EXPECT_EQ(keys, (Strings{"device", "flags", "x", "y", "pressure", "tilt_x", "tilt_y", "rotation"}));
  EXPECT_EQ(pen->attrs[0].value, kDevice);
  EXPECT_EQ(pen->attrs[1].value, "0x05");
  auto pz = logs.Find("recv PANZOOM");
  ASSERT_TRUE(pz);
  EXPECT_EQ(base::log::Capture::AttrOf(*pz, "scale"), "1.5");
  EXPECT_TRUE(logs.Has(Level::kInfo, "recv INSTALL_GAMEPAD"));
  // The install request runs as a background task; waiting here keeps it from outliving the log
  // capture and the fixture.
  ServerTestAccess::WaitInputTasks(*server);
}

TEST_F(DispatchFixture, UnknownOpcodeAndServerOnlyKindsLogTheirOpcode) {
  base::log::Capture logs;
  send(msg({0x0D}));
  // 0x0A is the PONG the server itself sends. Arriving from a device it is logged but not
  // answered, so the single ERROR reply below belongs to 0x0D.
  send(msg({0x0A, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(writer->Sent(), (std::vector<base::Bytes>{msg({0x14, 0x0D})}));
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.Find("unknown opcode"), "opcode"), "0x0D");
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.Find("recv unknown command"), "opcode"), "0x0A");

  // From here the writer refuses to send, so the ERROR for 0x0D and the PONG for the ping each
  // have to end in a warning.
  writer->fail = true;
  send(msg({0x0D}));
  send(msg({0x09, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(logs.Has(Level::kWarn, "failed to send ERROR response"));
  EXPECT_TRUE(logs.Has(Level::kWarn, "failed to send PONG"));
}

TEST_F(DispatchFixture, HeldInputIsReleasedInReverseAtTeardown) {
  base::log::Capture logs;
  DebugLogs debug;
  for (uint16_t k : {30, 48, 46, 30}) send(keyMsg(k, 1));  // a repeated press is held once
  send(keyMsg(17, 0));                                     // a key that is not held stays out
  send(msg({0x02, 1, 1}));
  send(msg({0x02, 4, 1}));
  send(msg({0x08, 5, 1}));
  send(msg({0x08, 6, 1}));
  // Button 7 is pressed and let go again, so it must be missing from both the releases and the
  // logged list.
  send(msg({0x08, 7, 1}));
  send(msg({0x08, 7, 0}));
  clearAll();
  ServerTestAccess::Teardown(*server, kDevice);
  // Keys go first, then mouse buttons, then pad buttons, each group last pressed first: 30, 48, 46
  // come back as 46, 48, 30. The reset of the backend's key state closes the sequence.
  EXPECT_EQ(calls(), (Strings{"KeyPress(46, false)", "KeyPress(48, false)", "KeyPress(30, false)",
                              "MouseButton(4, false)", "MouseButton(1, false)", "GamepadButton(6, false)",
                              "GamepadButton(5, false)", "ReleaseHeldKeys()"}));
  auto rec = logs.Find("releasing input held at disconnect");
  ASSERT_TRUE(rec);
  // The record lists inputs in the order they were pressed, the reverse of the order in which they
  // are released.
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "keys"), "[30 48 46]");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "mouse_buttons"), "[1 4]");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "gamepad_buttons"), "[5 6]");
  // Teardown also removes the session, so a later message from this device starts with nothing
  // held.
  EXPECT_FALSE(ServerTestAccess::Session(*server, kDevice));

  // A second teardown finds no session and holds nothing, but still resets
  // the backend's key state.
  clearAll();
  ServerTestAccess::Teardown(*server, kDevice);
  EXPECT_EQ(calls(), (Strings{"ReleaseHeldKeys()"}));
}

// A stick or d-pad direction still deflected when the device goes would keep
// a game's character running: it is centred after the held buttons.
TEST_F(DispatchFixture, ControllerAxesLeftDeflectedAreCentredAtTeardown) {
  // Encodes an axis message; the cast keeps the two's complement bits, so -1 travels as 0xFF 0xFF.
  auto axis = [](uint8_t a, int16_t v) {
    return base::ByteWriter().U8(protocol::OpcodeGamepadAxis).U8(a).LE16(uint16_t(v)).take();
  };
  // In the row with several axes, 2 is deflected, then 5, then 2 moves again to -9 and keeps its
  // first place, and 3 at 0 is not recorded at all. Reversed, that gives 5 and then 2.
  struct Case {
    const char* name;
    std::vector<base::Bytes> in;
    Strings released;
  } cases[] = {
      {"stick held", {axis(0, 20000)}, {"GamepadAxis(0, 0)"}},
      {"d-pad held", {axis(4, -1)}, {"GamepadAxis(4, 0)"}},
      {"centred before", {axis(1, 500), axis(1, 0)}, {}},
      {"several, in reverse order of deflection",
       {axis(2, -7), axis(5, 1), axis(2, -9), axis(3, 0)},
       {"GamepadAxis(5, 0)", "GamepadAxis(2, 0)"}},
      {"after the buttons",
       {msg({0x08, 3, 1}), axis(0, 1)},
       {"GamepadButton(3, false)", "GamepadAxis(0, 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one server; the teardown that ends each row drops the session, so the next
    // row starts with no axis deflected.
    for (const auto& m : c.in) send(m);
    clearAll();
    ServerTestAccess::Teardown(*server, kDevice);
    Strings want = c.released;
    // Every row ends with the backend reset, even the one whose stick was centred beforehand and
    // has nothing else to release.
    want.push_back("ReleaseHeldKeys()");
    EXPECT_EQ(calls(), want);
  }
}

TEST_F(DispatchFixture, FailedInjectionsStillCountAndReleasesGoOnPastFailures) {
  base::log::Capture logs;
  // The fake still records a call that it fails, which is how the attempted releases can be
  // checked below.
  backend->FailOn("KeyPress", base::Error("denied"));
  send(keyMsg(30, 1));
  send(keyMsg(31, 1));
  EXPECT_TRUE(logs.Has(Level::kWarn, "KeyPress error"));
  clearAll();
  ServerTestAccess::ReleaseHeldInputs(*server, kDevice);
  // Both presses failed, yet both keys are released: a key counts as held once its press was
  // tried. The failed release of 31 does not keep 30 from being tried.
  EXPECT_EQ(calls(), (Strings{"KeyPress(31, false)", "KeyPress(30, false)", "ReleaseHeldKeys()"}));
  auto rec = logs.Find("KeyPress error (held key release)");
  ASSERT_TRUE(rec);
  // Key 31 was pressed last and is released first, so the record found is its own.
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "keycode"), "31");
}

TEST_F(DispatchFixture, BackendKeyStateStaysWhileAnotherDeviceHoldsKeys) {
  DebugLogs debug;
  base::log::Capture logs;
  send(keyMsg(30, 1), "dev-a");
  send(keyMsg(31, 1), "dev-b");
  clearAll();
  ServerTestAccess::Teardown(*server, "dev-a");
  // Resetting the backend's key state now would also affect key 31, which dev-b still holds, so
  // just dev-a's own key is released.
  EXPECT_EQ(calls(), (Strings{"KeyPress(30, false)"}));
  auto rec = logs.Find("skipping backend key-state release, device still holding keys");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "held"), "1");
  ServerTestAccess::Teardown(*server, "dev-b");
  // The recorder was not emptied in between, so the first release is still in the list. With the
  // last holder gone, the reset is made.
  EXPECT_EQ(calls(), (Strings{"KeyPress(30, false)", "KeyPress(31, false)", "ReleaseHeldKeys()"}));
}

TEST_F(DispatchFixture, ShortClicksAreHeldFiftyMilliseconds) {
  struct Case {
    const char* name;
    base::Duration pressedFor;
    // The sleep expected on release, which is what is left of 50 ms: pressed for 10 ms leaves 40
    // ms, while 50 ms or more leaves none.
    std::vector<base::Duration> slept;
  } cases[] = {
      {"10 ms", 10ms, {40ms}},
      {"80 ms", 80ms, {}},
      {"exactly 50 ms", 50ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    send(msg({0x02, 1, 1}));
    // The sleep before a release moves this same clock, so the difference taken below covers both
    // the time pressed and the time slept.
    auto pressedAt = clock.SteadyNow();
    clock.Advance(c.pressedFor);
    send(msg({0x02, 1, 0}));
    EXPECT_EQ(slept(), c.slept);
    // The release is injected once the hold has passed.
    EXPECT_EQ(clock.SteadyNow() - pressedAt, std::max<base::Duration>(c.pressedFor, 50ms));
    EXPECT_EQ(calls(), (Strings{"MouseButton(1, true)", "MouseButton(1, false)"}));
  }
  // A release without a press, and a press repeated later, keep the first time.
  clearAll();
  // Button 2 was not pressed, so its release must not sleep. Button 1 is pressed at 0 and again at
  // 30 ms and released at 40 ms: counted from the first press 10 ms are missing, whereas counting
  // from the second would sleep 40 ms.
  send(msg({0x02, 2, 0}));
  send(msg({0x02, 1, 1}));
  clock.Advance(30ms);
  send(msg({0x02, 1, 1}));
  clock.Advance(10ms);
  send(msg({0x02, 1, 0}));
  EXPECT_EQ(slept(), (std::vector<base::Duration>{10ms}));
}

TEST_F(DispatchFixture, BlockedInputGoesToTheShellAndOtherErrorsAreWarned) {
  base::log::Capture logs;
  // A relative move that fails as blocked becomes a shell event naming the program and leaves no
  // warning; the plain error on the button goes the other way, to the log alone.
  backend->FailOn("MoveMouse", input::BlockedError{"taskmgr.exe"}.ToError());
  backend->FailOn("MouseButton", base::Error("no pointer"));
  backend->FailOn("MouseMoveAbsolute", input::BlockedError{"taskmgr.exe"}.ToError());
  send(le16Msg(0x01, 1, 1));
  send(msg({0x02, 1, 1}));
  send(le16Msg(0x1B, 1, 1));
  EXPECT_EQ(events.Lines(), (Strings{"OnInputBlocked(taskmgr.exe)"}));
  EXPECT_FALSE(logs.Has("MoveMouse error"));
  auto rec = logs.Find("MouseButton error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "no pointer");
  // An absolute move is only warned, even when blocked.
  EXPECT_TRUE(logs.Has(Level::kWarn, "MouseMoveAbsolute error"));
}

TEST_F(DispatchFixture, TextIsTypedUpTo256CharactersInOneCall) {
  base::log::Capture logs;
  std::string euros;
  // Two hundred characters of three bytes make 600 bytes, so this text passes only if the limit
  // counts characters and not bytes.
  for (int i = 0; i < 200; i++) euros += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string text;
    bool typed;
  } cases[] = {
      {"256 characters", std::string(256, 'a'), true},
      {"257 characters", std::string(257, 'a'), false},
      {"200 three-byte characters", euros, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    send(textMsg(c.text));
    // One call for the whole text means it was not split up; a text over the limit is dropped
    // entirely, not cut to 256.
    EXPECT_EQ(calls().size(), c.typed ? 1u : 0u);
  }
  auto rec = logs.Find("TEXT too long to type in one command, dropped");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "chars"), "257");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "limit"), "256");

  backend->FailOn("TypeText", base::Error("no focus"));
  clearAll();
  send(textMsg("hi"));
  EXPECT_TRUE(logs.Has(Level::kWarn, "TypeText error"));
  // The shell gets the text along with the reason, so a failed typing is reported with what was
  // lost.
  EXPECT_EQ(events.Lines(), (Strings{"OnTextFailed(hi, no focus)"}));
}

TEST_F(DispatchFixture, GestureFailuresDoNotStopTheChord) {
  base::log::Capture logs;
  backend->FailOn("KeyPress", base::Error("denied"));
  send(msg({0x16, 3, 2}));
  // All six calls are made although each fails. Stopping at the first failed press would leave the
  // rest of the chord out, and skipping the releases could leave a key down.
  EXPECT_EQ(calls(), (Strings{"KeyPress(125, true)", "KeyPress(29, true)", "KeyPress(105, true)",
                              "KeyPress(105, false)", "KeyPress(29, false)", "KeyPress(125, false)"}));
  EXPECT_TRUE(logs.Has(Level::kWarn, "KeyPress error (gesture press)"));
  EXPECT_TRUE(logs.Has(Level::kWarn, "KeyPress error (gesture release)"));
  EXPECT_TRUE(events.Lines().empty());
  // No session exists after the gesture, so a teardown would have no gesture keys to release; the
  // chord has to let go of its own keys.
  EXPECT_FALSE(ServerTestAccess::Session(*server, kDevice));  // gesture keys are not held
}

TEST_F(DispatchFixture, ServerCapsAnnouncesTheGamepadStatus) {
  auto full = std::make_shared<input::FakeFullBackend>();
  full->gamepad = input::GamepadNeedsDriver;
  auto none = std::make_shared<input::FakeFullBackend>();
  none->gamepad = input::GamepadNone;
  struct Case {
    const char* name;
    std::shared_ptr<input::FakeBackend> backend;
    uint8_t status;
  } cases[] = {
      {"no support report counts as ready", std::make_shared<input::FakeBackend>(), 1},
      {"needs driver", full, 2},
      {"none", none, 0},
      {"no backend", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.backend);
    RecordingWriter w;
    ServerTestAccess::SendServerCaps(*server, w);
    EXPECT_EQ(w.Sent(), (std::vector<base::Bytes>{protocol::EncodeServerCaps(c.status, kServerOS)}));
  }
}

TEST_F(DispatchFixture, NoBackendMeansNothingIsInjectedAndNothingBreaks) {
  build(nullptr);
  send(le16Msg(0x01, 1, 1));
  send(keyMsg(30, 1));
  send(penMsg(3, 1, 1));
  // The shell events must come without a backend too: 29 goes down and up before 30 does, as the
  // step of kind 3 releases the keys pressed before it.
  send(shortcutMsg({{1, 29}, {3, 0}, {4, 10}, {1, 30}}));
  // Waiting before the teardown lets pending input tasks finish, which fixes the order of the
  // events compared below.
  ServerTestAccess::WaitInputTasks(*server);
  ServerTestAccess::Teardown(*server, kDevice);
  EXPECT_EQ(events.Lines(),
            (Strings{"OnKeyEvent(30, true)", "OnPenInput(0x03, 1, 1, 0, 0, 0, 0)", "OnKeyEvent(29, true)",
                     "OnKeyEvent(29, false)", "OnKeyEvent(30, true)", "OnKeyEvent(30, false)"}));
}

// Installs block until released, so that a second request meets a running one.
class GatedInstaller final : public input::FakeFullBackend {
 public:
  // The wait gives up the mutex while it blocks, so release() can get in and open the gate. The
  // gate is not closed again, so a later install passes straight through to the fake.
  base::Result<void> InstallGamepad() override {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return FakeFullBackend::InstallGamepad();
  }
  // Waiting on a flag and not on the bare signal means that an install which started before this
  // call is not missed.
  void waitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and start out false.
  bool started = false, open = false;
};

TEST_F(DispatchFixture, OneGamepadInstallAtATimeAndEveryDeviceLearnsTheOutcome) {
  auto gated = std::make_shared<GatedInstaller>();
  gated->gamepad = input::GamepadNeedsDriver;
  build(gated);
  auto wa = std::make_shared<RecordingWriter>();
  auto wb = std::make_shared<RecordingWriter>();
  auto& tracker = ServerTestAccess::Tracker(*server);
  // The outcome goes to the writers bound in the tracker, so both devices are bound before the
  // first request.
  tracker.Bind("dev-a", wa, wa);
  tracker.Bind("dev-b", wb, wb);
  base::log::Capture logs;
  send(msg({0x24}), "dev-a");
  // The second request must meet an install that is running inside the backend; without this wait
  // the outcome would depend on thread timing.
  gated->waitStarted();
  send(msg({0x24}), "dev-b");
  EXPECT_TRUE(logs.Has(Level::kInfo, "gamepad driver install already in progress, ignoring request"));
  // The gate has to open before the wait for tasks, which would otherwise block forever on the
  // install held in it.
  gated->release();
  ServerTestAccess::WaitInputTasks(*server);
  auto ready = protocol::EncodeServerCaps(protocol::GamepadReady, kServerOS);
  EXPECT_EQ(wa->Sent(), (std::vector<base::Bytes>{ready}));
  EXPECT_EQ(wb->Sent(), (std::vector<base::Bytes>{ready}));
  EXPECT_EQ(calls(), (Strings{"InstallGamepad()"}));
  EXPECT_TRUE(logs.Has(Level::kInfo, "gamepad driver installed at the user's request"));

  // The gate is open again; a failure is logged and broadcast as well.
  gated->FailOn("InstallGamepad", base::Error("elevation refused"));
  // The first install turned the fake's status to ready; setting it back makes the announcement
  // after the failure show that a driver is still needed.
  gated->gamepad = input::GamepadNeedsDriver;
  send(msg({0x24}), "dev-b");
  ServerTestAccess::WaitInputTasks(*server);
  EXPECT_TRUE(logs.Has(Level::kError, "gamepad driver install failed"));
  // One announcement from the first install and one from the failed one. It goes to dev-a as well,
  // although dev-b asked.
  EXPECT_EQ(wa->Sent().size(), 2u);
  EXPECT_EQ(wa->Sent().back(), protocol::EncodeServerCaps(protocol::GamepadNeedsDriver, kServerOS));
}

TEST_F(DispatchFixture, LastSeenIsStoredInUTCWholeSeconds) {
  base::log::Capture logs;
  config::Device d;
  d.DeviceID = kDevice;
  d.Name = "phone";
  ASSERT_TRUE(cfg_->AddDevice(d));
  // The two-hour offset turns 05:06 into 03:06 UTC, and the .890 is cut off, not rounded up to 08.
  auto t = *base::ParseRFC3339("2026-03-04T05:06:07.890+02:00");
  ServerTestAccess::PersistLastSeen(*server, kDevice, t);
  EXPECT_EQ(cfg_->GetDevice(kDevice)->LastSeen, "2026-03-04T03:06:07Z");
  ServerTestAccess::PersistLastSeen(*server, kDevice, base::WallTime{});  // zero: nothing
  EXPECT_EQ(cfg_->GetDevice(kDevice)->LastSeen, "2026-03-04T03:06:07Z");
  // An unknown device is not added to the configuration; the failure ends in a log record.
  ServerTestAccess::PersistLastSeen(*server, "gone", t);
  auto rec = logs.Find("failed to persist last_seen");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "device not found: gone");
}

// ---- End to end: a simulated device over DTLS on loopback ----

class DispatchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { loop.Start(backend); }

  // Waits (on real time, bounded) until the backend has seen `n` calls.
  Strings callsAfter(size_t n) {
    // At most 500 waits of 10 ms, about five seconds. On a timeout it returns what has arrived, so
    // a missing call shows up as a difference in the lists and not as a hang.
    for (int i = 0; i < 500 && backend->Calls().size() < n; i++) std::this_thread::sleep_for(10ms);
    return backend->Calls();
  }

  // This is the plain fake and not the full one, so the expected lists here carry no
  // ReleaseHeldKeys().
  std::shared_ptr<input::FakeBackend> backend = std::make_shared<input::FakeBackend>();
  LoopbackServer loop;
};

TEST_F(DispatchEndToEnd, DeviceInputReachesTheBackendAndHeldInputIsReleasedAtDisconnect) {
  auto c = loop.Connect();
  ASSERT_TRUE(c->Send(le16Msg(0x01, 12, uint16_t(-7))));
  ASSERT_TRUE(c->Send(msg({0x02, 1, 1})));
  ASSERT_TRUE(c->Send(keyMsg(42, 1)));
  ASSERT_TRUE(c->Send(textMsg("ok")));
  Strings want = {"MoveMouse(12, -7)", "MouseButton(1, true)", "KeyPress(42, true)", "TypeText(\"ok\")"};
  EXPECT_EQ(callsAfter(4), want);

  ASSERT_TRUE(loop.server->Disconnect(loop.id.deviceID));
  // The key is released before the mouse button although the button was pressed first, because the
  // groups have a fixed order.
  want.push_back("KeyPress(42, false)");
  want.push_back("MouseButton(1, false)");
  EXPECT_EQ(callsAfter(6), want);
  EXPECT_EQ(loop.disconnects.load(), 1);
}

TEST_F(DispatchEndToEnd, AReplacedConnectionKeepsTheDevicesHeldKeys) {
  auto first = loop.Connect();
  ASSERT_TRUE(first->Send(keyMsg(29, 1)));
  ASSERT_EQ(callsAfter(1), (Strings{"KeyPress(29, true)"}));
  auto second = loop.Connect();  // supersedes the first without a teardown
  // The PONG proves that the second connection is being served, so a release caused by the
  // replacement would have had its chance to appear before the calls are compared.
  ASSERT_TRUE(second->Send(msg({0x09, 0, 0, 0, 0, 0, 0, 0, 1})));
  ASSERT_TRUE(second->RecvOpcode(protocol::OpcodePong));
  EXPECT_EQ(backend->Calls(), (Strings{"KeyPress(29, true)"}));
  EXPECT_EQ(loop.disconnects.load(), 0);
  loop.server->StopListening();
  // Compared without waiting: the held key must be released by the time StopListening() returns.
  EXPECT_EQ(backend->Calls(), (Strings{"KeyPress(29, true)", "KeyPress(29, false)"}));
}

// A PANZOOM message: phase, intent, dx, dy, scale (8.8), anchor.
base::Bytes panZoomMsg(uint8_t phase, uint8_t intent, int16_t dx = 0, int16_t dy = 0, uint16_t scale = 0,
                       uint16_t ax = 0x8000, uint16_t ay = 0x8000) {
  base::ByteWriter w;
  // The message is 13 bytes: three single ones and five 16-bit fields. The default anchor of
  // 0x8000 lies in the middle of the 0 to 65535 range.
  w.U8(0x20).U8(phase).U8(intent).LE16(uint16_t(dx)).LE16(uint16_t(dy)).LE16(scale).LE16(ax).LE16(ay);
  return w.take();
}

TEST_F(DispatchFixture, PanZoomPlaysTheForegroundApplicationsProfile) {
  // Other tests use plain "photoshop" and get the same profile, so neither the capitals nor the
  // .exe suffix may matter.
  ServerTestAccess::SetLastWindow(*server, window::Info{.Title = "Canvas", .AppID = "Photoshop.exe"});
  send(panZoomMsg(0, 0));
  send(panZoomMsg(1, 0, 5, -3));
  send(panZoomMsg(2, 0));
  const Strings calls = backend->Calls();
  // Must stop the test on a mismatch, because the lines below read the first call and a range
  // starting at the second.
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  EXPECT_THAT(calls[0], ::testing::StartsWith("MouseMoveAbsolute("));
  EXPECT_EQ(Strings(calls.begin() + 1, calls.end()),
            (Strings{"KeyPress(57, true)", "MouseButton(1, true)", "MoveMouseRaw(5, -3)", "MouseButton(1, false)",
                     "KeyPress(57, false)"}));
  EXPECT_EQ(events.Lines(), (Strings{"OnPanZoom(dev-a, 0)", "OnPanZoom(dev-a, 1)", "OnPanZoom(dev-a, 2)"}));
  // The gesture ended: its watchdog is stopped and nothing more is released.
  backend->ClearCalls();
  // A second is well past the 600 ms idle limit, so a watchdog left running would show itself
  // here.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(backend->Calls().empty());
}

TEST_F(DispatchFixture, PanZoomOfAnApplicationWithoutProfileInjectsNothing) {
  ServerTestAccess::SetLastWindow(*server, window::Info{.Title = "Notes", .AppID = "notepad.exe"});
  send(panZoomMsg(0, 0));
  send(panZoomMsg(1, 0, 5, -3));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(backend->Calls().empty());
  // The shell hears of the gesture even though no profile turns it into input.
  EXPECT_EQ(events.Lines(), (Strings{"OnPanZoom(dev-a, 0)", "OnPanZoom(dev-a, 1)"}));
}

// A gesture whose end never arrives is let go by the idle watchdog, or by the
// device's teardown, whichever comes first; never twice.
TEST_F(DispatchFixture, PanZoomLeftEngagedIsReleasedByTheWatchdogOrTheTeardown) {
  const Strings released{"MouseButton(1, false)", "KeyPress(57, false)"};
  // The gesture's injections, without the teardown's own release of held keys.
  auto gestureCalls = [&] {
    Strings out;
    for (auto& c : backend->Calls())
      if (c != "ReleaseHeldKeys()") out.push_back(c);
    return out;
  };
  for (bool byTeardown : {false, true}) {
    SCOPED_TRACE(byTeardown ? "teardown" : "watchdog");
    build(std::make_shared<input::FakeFullBackend>());
    ServerTestAccess::SetLastWindow(*server, window::Info{.AppID = "photoshop"});
    send(panZoomMsg(0, 0));
    clock.Advance(std::chrono::milliseconds(500));
    // The watchdog was due at 600 ms. This message at 500 ms moves it to 1100 ms, so the 599 ms of
    // silence that follow end at 1099 ms, with the gesture still engaged.
    send(panZoomMsg(1, 0, 1, 1));  // re-arms the watchdog
    backend->ClearCalls();
    base::log::Capture logs;
    if (byTeardown) {
      ServerTestAccess::Teardown(*server, kDevice);
    } else {
      clock.Advance(std::chrono::milliseconds(599));
      EXPECT_TRUE(backend->Calls().empty()) << "still within the idle limit";
      clock.Advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "PANZOOM gesture timed out, releasing"));
    }
    EXPECT_EQ(gestureCalls(), released);
    clock.Advance(std::chrono::seconds(2));
    // By now the gesture has been let go once, by either path; neither the passing time nor this
    // further teardown may add a second release.
    ServerTestAccess::Teardown(*server, kDevice);
    EXPECT_EQ(gestureCalls(), released);
  }
}

// The watchdog's release runs on a thread of its own, off the clock's timer
// thread. When the system can make none, it runs on the timer thread: the
// button and Space are let go on time, and the clock goes on (the throw left
// the timer's callback and ended the program).
TEST_F(DispatchFixture, PanZoomReleaseWithoutAThreadRunsOnTheTimersThread) {
  // Picks the program's own way of running releases, so that a thread start is really attempted
  // and can be made to fail.
  build(std::make_shared<input::FakeFullBackend>(), nullptr, PanZoomReleases::asTheProgram);
  ServerTestAccess::SetLastWindow(*server, window::Info{.AppID = "photoshop"});
  send(panZoomMsg(0, 0));
  backend->ClearCalls();
  base::log::Capture logs;
  base::testing::FailThreadStarts(1);
  clock.Advance(panzoom::panZoomIdleTimeout);
  // Clears the injected failure so that threads started later, by this test or its cleanup, are
  // not affected.
  base::testing::FailThreadStarts(0);
  // No wait is needed, since the release ran inside Advance() on this thread.
  EXPECT_EQ(backend->Calls(), (Strings{"MouseButton(1, false)", "KeyPress(57, false)"}));
  EXPECT_TRUE(logs.Has(Level::kError, "a task could not start: no thread for it"));
  EXPECT_TRUE(logs.Has(Level::kWarn, "PANZOOM gesture timed out, releasing"));
}

// A teardown that overtakes the message engaging a gesture leaves a session
// nobody releases: it lets go of what it holds when it goes.
TEST_F(DispatchFixture, PanZoomEngagedWhenItsSessionGoesIsReleased) {
  ServerTestAccess::SetLastWindow(*server, window::Info{.AppID = "photoshop"});
  send(panZoomMsg(0, 0));
  backend->ClearCalls();
  // Removes the session without the teardown's releases, so the two calls below come from the
  // session letting go as it is destroyed.
  ServerTestAccess::DropSession(*server, kDevice);
  EXPECT_EQ(backend->Calls(), (Strings{"MouseButton(1, false)", "KeyPress(57, false)"}));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(backend->Calls().size(), 2u) << "the watchdog of a gone session does nothing";
}

// The gesture's window is the one under the fingers: the anchor is placed on
// the captured display that the capture backend reports.
class placedScreen final : public screen::Backend, public screen::CapturePositioner, public screen::DesktopBounder {
 public:
  base::Result<screen::Image> CaptureRegion(int, int, int, int) override {
    return base::Fail(base::Error("fake: no pixels"));
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<screen::Size> ScreenSize() override { return base::Fail(base::Error("fake: no size")); }
  // The display sits to the right of a 1920-wide area and covers x from 1920 to 3199 and y from 0
  // to 1023. The offset makes a position relative to the display differ from one on the desktop.
  std::optional<screen::Rect> CapturePosition() override { return screen::Rect{1920, 0, 1280, 1024}; }
  std::optional<screen::Rect> DesktopBounds() override { return screen::Rect{0, 0, 3200, 1080}; }
};

class focusingWindows final : public window::Backend, public window::Focuser {
 public:
  base::Result<window::Info> ActiveWindow() override { return window::Info{}; }
  base::Result<void> Close() override { return base::Ok(); }
  // Reports no window change, so the last window stays the one the test has set.
  base::Result<void> Watch(std::stop_token, const window::ChangeFunc&) override { return base::Ok(); }
  base::Result<window::Info> FocusAt(int32_t x, int32_t y) override {
    std::lock_guard lock(mu);
    asked.emplace_back(x, y);
    // Differs from the last window on purpose: notepad has no profile, so keys injected for the
    // gesture show that the window returned here was the one used.
    return window::Info{.Title = "Canvas", .AppID = "krita"};
  }
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> asked;  // guarded by mu
};

TEST_F(DispatchFixture, PanZoomFocusesTheWindowUnderTheAnchorOnTheCapturedDisplay) {
  auto windows = std::make_shared<focusingWindows>();
  build(std::make_shared<input::FakeFullBackend>(), windows);
  ServerTestAccess::SetLastWindow(*server, window::Info{.AppID = "notepad"});
  server->ReplaceScreen(std::make_shared<placedScreen>());
  send(panZoomMsg(0, 1, 0, 0, 0, 0, 65535));  // zoom, anchored at the display's bottom-left pixel
  {
    std::lock_guard lock(windows->mu);
    // An anchor of 0 maps to the left edge, 1920, and 65535 to the last row, 1023; a result of
    // 1024 would lie just below the display.
    EXPECT_EQ(windows->asked, (std::vector<std::pair<int32_t, int32_t>>{{1920, 1023}}));
  }
  // Krita zooms by dragging with Ctrl and the middle button, from the anchor.
  const Strings calls = backend->Calls();
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "KeyPress(29, true)") != calls.end())
      << ::testing::PrintToString(calls);
  send(panZoomMsg(3, 1));
  server->ReplaceScreen(nullptr);
}

}  // namespace
}  // namespace kavrin::server
