// Test helpers for command handling: access to the server's private steps, a
// writer that keeps what it is given, and a fixture with a recording input
// backend, recorded shell callbacks and time that moves only when slept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/testing.h"
#include "server/internal/input/fake_backend.h"
#include "server/internal/server/server.h"
#include "server/internal/server/session.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::server {

// Gives tests two ways to drive the server. DispatchFixture hands messages straight to the
// server's private dispatch through ServerTestAccess, and a test then reads the effects from the
// backend's calls, the callback lines, the recorded pauses and the writer's messages. Its sleep
// hook advances the same fake clock that the server uses for input, so pauses take no real time.
// LoopbackServer starts a real listener and connects a simulated client to it instead. The message
// builders make the opcode-first bytes that both ways carry.
class ServerTestAccess {
 public:
  static void Dispatch(Server& s, const std::shared_ptr<DeviceWriter>& w, const std::string& id,
                       base::ByteView msg) {
    s.dispatch(w, id, msg);
  }
  // As a connection of registry record `record` dispatches.
  static void DispatchAs(Server& s, const std::shared_ptr<DeviceWriter>& w, const std::string& id,
                         uint64_t record, base::ByteView msg) {
    s.dispatchAs(w, id, record, msg);
  }
  // Only the pointer is kept, so the clock must outlive the server's use of it. No lock is taken:
  // set it before the server handles messages.
  static void SetClock(Server& s, base::Clock* c) { s.inputClock_ = c; }
  static void SetIdleClock(Server& s, base::Clock* c) { s.idleClock_ = c; }
  static void SetSleep(Server& s, std::function<bool(base::Duration, std::stop_token)> f) {
    s.inputSleep_ = std::move(f);
  }
  static void SetCaptureLayout(Server& s, std::optional<screenRect> capture,
                               std::optional<screenRect> desktop) {
    // Each source returns the same fixed copy at every query, nullopt included, so a changed
    // layout needs another call.
    s.capturePositionSource_ = [capture] { return capture; };
    s.desktopBoundsSource_ = [desktop] { return desktop; };
  }
  static void SetTabletPinned(Server& s, bool pinned) {
    std::lock_guard lock(s.mu_);
    s.tabletPinned_ = pinned;
  }
  // The teardown steps of command handling, in the lifecycle's order.
  static void DropSession(Server& s, const std::string& id) { s.dropSession(id); }
  // The drop comes last because the shortcut queue hangs on the session, as Queue shows, and
  // stopShortcuts is given only the id.
  static void Teardown(Server& s, const std::string& id) {
    s.releasePenProximity(id);
    s.releasePanZoom(id);
    s.releaseHeldInputs(id);
    s.stopShortcuts(id);
    s.dropSession(id);
  }
  static void SendServerCaps(Server& s, DeviceWriter& w) { s.sendServerCaps(w); }
  static void RunPanZoomReleasesInPlace(Server& s) {
    // The runner calls f itself instead of handing it to another thread, so a release is complete
    // when the runner returns and a test needs no wait.
    s.panZoomIdleRunner_ = [](std::function<void()> f) { f(); };
  }
  static void SetLastWindow(Server& s, window::Info info) {
    std::unique_lock lock(s.lastWindowMu_);
    s.lastWindow_ = std::move(info);
  }
  static void PersistLastSeen(Server& s, const std::string& id, base::WallTime t) {
    s.persistLastSeen(id, t);
  }
  static void ResetPenState(Server& s, const std::string& id) { s.resetPenState(id); }
  static void MarkPenWarpNeeded(Server& s, const std::string& id) { s.markPenWarpNeeded(id); }
  static void ReleasePenProximity(Server& s, const std::string& id) { s.releasePenProximity(id); }
  static void ReleaseHeldInputs(Server& s, const std::string& id) { s.releaseHeldInputs(id); }
  static void StopShortcuts(Server& s, const std::string& id) { s.stopShortcuts(id); }
  static std::shared_ptr<deviceSession> Session(Server& s, const std::string& id) {
    return s.lookupSession(id);
  }
  // Null for an unknown device and for a session that has no queue. The result shares ownership,
  // so a test can still inspect the queue after the session is dropped.
  static std::shared_ptr<shortcutQueue> Queue(Server& s, const std::string& id) {
    auto sess = s.lookupSession(id);
    if (!sess) return nullptr;
    std::lock_guard lock(sess->mu);
    return sess->shortcuts;
  }
  // Waits for every playback and install task started so far.
  static void WaitInputTasks(Server& s) { s.inputTasks_.wg.Wait(); }
  static ConnectionTracker& Tracker(Server& s) { return s.tracker_; }
};

// Keeps every message written; fails every write while `fail` is set.
class RecordingWriter final : public DeviceWriter, public DeviceConn {
 public:
  // A failed write records nothing. A successful one stores a copy, so the caller may reuse its
  // buffer at once.
  base::Result<size_t> Write(base::ByteView m) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(base::Error("write: broken pipe"));
    sent.emplace_back(m.begin(), m.end());
    return m.size();
  }
  void Close() override {}
  std::vector<base::Bytes> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }

  // Public so that a test can hold it while flipping `fail`. Don't call Sent or Write while
  // holding it: the mutex is not recursive.
  std::mutex mu;
  std::vector<base::Bytes> sent;  // guarded by mu
  bool fail = false;              // guarded by mu
};

// The shell's callbacks, each kept as one line ("OnKeyEvent(30, true)").
class RecordedEvents {
 public:
  // The lambdas hold `this`, so this object must stay in place and outlive the server that
  // receives them. Callbacks not set here leave no line.
  EventCallbacks Callbacks() {
    EventCallbacks e;
    e.OnLatencyUpdate = [this](const std::string& id, uint32_t rtt) {
      add(fmt::format("OnLatencyUpdate({}, {})", id, rtt));
    };
    e.OnModeSwitch = [this](const std::string& id, uint8_t m) {
      add(fmt::format("OnModeSwitch({}, {})", id, m));
    };
    // The first value is printed as two hex digits and the rest in decimal: flags 3 at 100, 200
    // with everything else zero gives "OnPenInput(0x03, 100, 200, 0, 0, 0, 0)".
    e.OnPenInput = [this](uint8_t f, uint16_t x, uint16_t y, uint16_t p, int16_t tx, int16_t ty, uint16_t r) {
      add(fmt::format("OnPenInput(0x{:02X}, {}, {}, {}, {}, {}, {})", f, x, y, p, tx, ty, r));
    };
    e.OnKeyEvent = [this](uint16_t code, bool down) { add(fmt::format("OnKeyEvent({}, {})", code, down)); };
    e.OnGamepadAxis = [this](const std::string& id, uint8_t a, int16_t v) {
      add(fmt::format("OnGamepadAxis({}, {}, {})", id, a, v));
    };
    e.OnGamepadButton = [this](const std::string& id, uint8_t b, bool p) {
      add(fmt::format("OnGamepadButton({}, {}, {})", id, b, p));
    };
    // Only the phase goes into the line, so two commands that differ in other fields look the same
    // here.
    e.OnPanZoom = [this](const std::string& id, const protocol::PanZoomCmd& c) {
      add(fmt::format("OnPanZoom({}, {})", id, c.Phase));
    };
    e.OnInputBlocked = [this](const std::string& program) {
      add(fmt::format("OnInputBlocked({})", program));
    };
    e.OnTextFailed = [this](const std::string& text, const base::Error& err) {
      add(fmt::format("OnTextFailed({}, {})", text, err.message()));
    };
    return e;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Callbacks may come from several threads; lines stand in the order in which they got the lock.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Little-endian device messages.
inline base::Bytes msg(std::initializer_list<uint8_t> b) { return base::Bytes(b); }
// Five bytes, low byte first. A signed value is passed as its 16-bit pattern: uint16_t(-10) is
// 0xFFF6 and travels as F6 FF.
inline base::Bytes le16Msg(uint8_t op, uint16_t a, uint16_t b) {
  return base::ByteWriter().U8(op).LE16(a).LE16(b).take();
}
// Four bytes: code 30 with state 1 becomes the opcode, 1E 00, 01.
inline base::Bytes keyMsg(uint16_t code, uint8_t state) {
  return base::ByteWriter().U8(protocol::OpcodeKey).LE16(code).U8(state).take();
}
inline base::Bytes btnMsg(uint8_t button, uint8_t state) {
  return base::ByteWriter().U8(protocol::OpcodeBtn).U8(button).U8(state).take();
}
inline base::Bytes padBtnMsg(uint8_t button, uint8_t state) {
  return base::ByteWriter().U8(protocol::OpcodeGamepadBtn).U8(button).U8(state).take();
}
// The length counts bytes, not characters, so a two-byte UTF-8 letter counts as 2. Keep the text
// within 65535 bytes, the most the prefix can hold.
inline base::Bytes textMsg(std::string_view text) {
  return base::ByteWriter().U8(protocol::OpcodeText).LE16(uint16_t(text.size())).Raw(text).take();
}
// Always 14 bytes: opcode, flags and six 16-bit values. Tilts keep their two's complement pattern,
// so -30 is sent as E2 FF.
inline base::Bytes penMsg(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure = 0, int16_t tiltX = 0,
                          int16_t tiltY = 0, uint16_t rotation = 0) {
  return base::ByteWriter()
      .U8(protocol::OpcodePen)
      .U8(flags)
      .LE16(x)
      .LE16(y)
      .LE16(pressure)
      .LE16(static_cast<uint16_t>(tiltX))
      .LE16(static_cast<uint16_t>(tiltY))
      .LE16(rotation)
      .take();
}
// A count byte, then three bytes for each step: two steps make 2 + 2 * 3 = 8 bytes. The count
// holds at most 255 steps.
inline base::Bytes shortcutMsg(std::initializer_list<protocol::ShortcutStep> steps) {
  base::ByteWriter w;
  w.U8(protocol::OpcodeShortcut).U8(uint8_t(steps.size()));
  for (const auto& s : steps) w.U8(s.Kind).LE16(s.Code);
  return w.take();
}

// A server whose command handling runs on a recording backend and on a fake
// clock that the handling itself moves: every pause is recorded and passes
// at once, unless a test installs a blocking sleep.
class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(std::make_shared<input::FakeFullBackend>()); }

  // How a pan/zoom watchdog's release runs: in place, inside the clock's
  // Advance, or as the program runs it (on a thread of its own).
  enum class PanZoomReleases { inPlace, asTheProgram };

  // A test may call this again to change the backend. The clock, the recorded sleeps and the
  // writer's messages carry over. A failed ASSERT leaves only this function, with `server` null,
  // so a test that calls it directly should check HasFatalFailure before going on.
  void build(std::shared_ptr<input::FakeBackend> b, std::shared_ptr<window::Backend> windows = nullptr,
             PanZoomReleases releases = PanZoomReleases::inPlace) {
    // The old server goes first, while the config it was built on still exists and before the
    // events are cleared, so nothing it reports while ending lands in the new record.
    server.reset();
    events.Clear();
    backend = b;
    // The path is the same at each build, so anything saved there earlier in the test is loaded
    // again.
    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    auto s = Server::New(*cfg_, backend, nullptr, std::move(windows), events.Callbacks());
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // Only the input clock is replaced; a test that needs idleClock_ on fake time calls
    // SetIdleClock itself.
    ServerTestAccess::SetClock(*server, &clock);
    if (releases == PanZoomReleases::inPlace) ServerTestAccess::RunPanZoomReleasesInPlace(*server);
    ServerTestAccess::SetSleep(*server, [this](base::Duration d, std::stop_token st) {
      {
        std::lock_guard lock(sleepMu);
        // Recorded before the stop check, so a cancelled pause is listed too, although it doesn't
        // move the clock.
        sleeps.push_back(d);
      }
      if (st.stop_requested()) return false;
      // Called without sleepMu: advancing can run a pan/zoom release in place, and a pause inside
      // it would lock sleepMu again.
      clock.Advance(d);
      return true;
    });
  }

  // Playback and install tasks may still be running when this returns; call WaitInputTasks before
  // checking their effects.
  void send(const base::Bytes& m, const std::string& id = kDevice) {
    ServerTestAccess::Dispatch(*server, writer, id, m);
  }
  std::vector<std::string> calls() { return backend->Calls(); }
  std::vector<base::Duration> slept() {
    std::lock_guard lock(sleepMu);
    return sleeps;
  }
  // Leaves the clock and the writer's messages as they are, so later times continue from the
  // current one.
  void clearAll() {
    backend->ClearCalls();
    events.Clear();
    std::lock_guard lock(sleepMu);
    sleeps.clear();
  }

  static inline const std::string kDevice = "dev-a";

  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg_;
  std::shared_ptr<input::FakeBackend> backend;
  RecordedEvents events;
  base::FakeClock clock;
  std::mutex sleepMu;
  std::vector<base::Duration> sleeps;  // guarded by sleepMu
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  // Declared last so that it is destroyed first, while the config, events, clock and sleep record
  // it refers to still exist.
  std::unique_ptr<Server> server;
};

// A server listening on loopback, with one paired simulated device that
// connects over DTLS as the phone does.
class LoopbackServer {
 public:
  ~LoopbackServer() {
    // Null when Start failed early or when the test has already reset the server.
    if (server) server->StopListening();
  }

  void Start(std::shared_ptr<input::Backend> backend) {
    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    EventCallbacks ev;
    // Counted atomically, since the callback may come from a server thread while the test reads
    // the number.
    ev.OnDeviceDisconnected = [this](const std::string&) { disconnects++; };
    auto s = Server::New(*cfg_, std::move(backend), nullptr, nullptr, std::move(ev));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // Port 0 lets the system pick a free port, so the address can be built only after listening
    // has begun.
    ASSERT_TRUE(server->StartListening(0));
    addr = base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port());
    auto made = simdevice::NewIdentity();
    ASSERT_TRUE(made);
    id = std::move(*made);
    config::Device d;
    d.DeviceID = id.deviceID;
    d.Name = "sim";
    d.PublicKey = id.PublicKeyText();
    ASSERT_TRUE(cfg_->AddDevice(d));
    // Completes the pairing: the config now knows the device's key, and the identity gets the
    // server's key, decoded from text to bytes. Connect relies on both.
    id.serverPublicKey = *base::Base64URLDecode(cfg_->ServerPublicKey());
  }

  // A new connection of the device, once it has the server's capabilities.
  std::unique_ptr<simdevice::Client> Connect() {
    auto c = simdevice::Client::New(id, addr);
    // EXPECT with an explicit return, because ASSERT macros need a function that returns void.
    // Only a failed New gives null; a failed handshake marks the test failed but still returns the
    // client.
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto r = (*c)->Connect();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE((*c)->RecvOpcode(protocol::OpcodeServerCaps));
    return std::move(*c);
  }

  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg_;
  std::atomic<int> disconnects{0};
  // Declared after `disconnects` and the config so that it is destroyed before them.
  std::unique_ptr<Server> server;
  base::NetAddr addr;
  simdevice::Identity id;
};

// Turns on debug records for one test.
class DebugLogs {
 public:
  // The level is global to the process. The destructor restores the saved one, so nested objects
  // unwind correctly.
  DebugLogs() : was_(base::log::GetLevel()) { base::log::SetLevel(base::log::Level::kDebug); }
  ~DebugLogs() { base::log::SetLevel(was_); }

 private:
  base::log::Level was_;
};

}  // namespace kavrin::server
