// Command dispatch: every message after VERSION, on its device's connection
// task, routed to the input backend, the screen side or the shell; and the
// device sessions that remember what each device holds down.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/panzoom/panzoom.h"
#include "server/internal/server/server.h"
#include "server/internal/server/session.h"

namespace kavrin::server {

namespace {

using base::log::Attr;
using base::log::Level;
using Attrs = std::vector<Attr>;

// A click shorter than this is stretched: some programs miss a press and
// release that arrive together.
constexpr base::Duration minClickHold = std::chrono::milliseconds(50);

// Stands in when the server has no input backend: nothing is injected.
class nullBackend final : public input::Backend {
 public:
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> DoubleClick(uint8_t) override { return base::Ok(); }
  base::Result<void> GamepadAxis(uint8_t, int16_t) override { return base::Ok(); }
  base::Result<void> GamepadButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> HScroll(int16_t, input::ScrollStyle) override { return base::Ok(); }
  base::Result<void> KeyPress(uint16_t, bool) override { return base::Ok(); }
  base::Result<void> MouseButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return base::Ok(); }
  base::Result<void> MoveMouse(int16_t, int16_t) override { return base::Ok(); }
  base::Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    return base::Ok();
  }
  base::Result<void> Scroll(int16_t, input::ScrollStyle) override { return base::Ok(); }
  base::Result<void> TypeText(std::string_view) override { return base::Ok(); }
};

// "recv <label>" at debug level with the device first. The attributes are
// only built when debug records are wanted: this runs for every message.
template <typename F>
void logRecv(const std::string& deviceID, std::string_view label, F&& attrs) {
  if (!base::log::Enabled(Level::kDebug)) return;
  Attrs all{{"device", deviceID}};
  for (Attr& a : attrs()) all.push_back(std::move(a));
  base::log::Log(Level::kDebug, fmt::format("recv {}", label), std::move(all));
}

// Warns under `msg` when `r` failed.
void warnIf(const base::Result<void>& r, std::string_view msg, const std::string& deviceID) {
  if (!r) base::log::Warn(msg, {{"device", deviceID}, {"error", r.error()}});
}

// Widens the values to unsigned, so 8-bit buttons and 16-bit key codes share one format: 29 and 46
// give "[29 46]", an empty list "[]".
template <typename T>
std::string listText(const std::vector<T>& v) {
  std::vector<unsigned> u(v.begin(), v.end());
  return fmt::format("[{}]", fmt::join(u, " "));
}

}  // namespace

// Routes one parsed command; one call operator per command kind.
struct commandRouter {
  // These references borrow from the dispatch call that builds the router, so a router is good for
  // that one visit and must not be kept.
  Server& s;
  const std::shared_ptr<DeviceWriter>& w;
  const std::string& id;

  // Always gives a backend, the null one if need be, so the handlers inject without a null check.
  input::Backend& in() { return s.inputBackend(); }
  // Any callback in here may be unset, so the handlers test each one before they call it.
  const EventCallbacks& ev() { return s.events_; }

  void operator()(const protocol::MoveCmd& c) {
    logRecv(id, "MOVE", [&] { return Attrs{{"dx", c.DX}, {"dy", c.DY}}; });
    // Moves, buttons and scrolling report through reportInputError, which hands a blocked
    // injection to OnInputBlocked; the handlers that use warnIf only log.
    s.reportInputError(id, "MoveMouse", in().MoveMouse(c.DX, c.DY));
  }

  void operator()(const protocol::BtnCmd& c) {
    logRecv(id, "BTN", [&] { return Attrs{{"button", c.Button}, {"state", c.State}}; });
    // Only 1 is a press; any other state counts as a release.
    bool pressed = c.State == 1;
    if (pressed) {
      s.noteMousePress(id, c.Button);
    } else {
      // May sleep on this thread until the click has lasted minClickHold, so it has to come before
      // the release is injected. The button stays on the held list during the wait.
      s.holdMouseRelease(id, c.Button);
    }
    // The held list is updated before the injection and whatever its outcome, so a teardown works
    // from what the device asked for.
    s.trackHeldMouseButton(id, c.Button, pressed);
    s.reportInputError(id, "MouseButton", in().MouseButton(c.Button, pressed));
  }

  void operator()(const protocol::ScrollCmd& c) {
    logRecv(id, "SCROLL", [&] { return Attrs{{"dy", c.DY}, {"style", c.Style}}; });
    // The device's "up" is the wheel's "away"; -32768 has no opposite, so it
    // becomes the largest amount the other way instead of wrapping back.
    int16_t dy =
        c.DY == std::numeric_limits<int16_t>::min() ? std::numeric_limits<int16_t>::max() : int16_t(-c.DY);
    s.reportInputError(id, "Scroll", in().Scroll(dy, input::ScrollStyle(c.Style)));
  }

  void operator()(const protocol::HScrollCmd& c) {
    logRecv(id, "HSCROLL", [&] { return Attrs{{"dx", c.DX}, {"style", c.Style}}; });
    // The horizontal amount keeps its sign; only the vertical one is turned round.
    s.reportInputError(id, "HScroll", in().HScroll(c.DX, input::ScrollStyle(c.Style)));
  }

  void operator()(const protocol::DblClickCmd& c) {
    logRecv(id, "DBLCLICK", [&] { return Attrs{{"button", c.Button}}; });
    // The backend makes the whole double click in one call, so neither the press times nor the
    // held buttons are touched.
    warnIf(in().DoubleClick(c.Button), "DoubleClick error", id);
  }

  void operator()(const protocol::KeyCmd& c) {
    logRecv(id, "KEY", [&] { return Attrs{{"keycode", c.Keycode}, {"state", c.State}}; });
    bool pressed = c.State == 1;
    s.trackHeldKey(id, c.Keycode, pressed);
    warnIf(in().KeyPress(c.Keycode, pressed), "KeyPress error", id);
    // Told of the key even when the injection above failed.
    if (ev().OnKeyEvent) ev().OnKeyEvent(c.Keycode, pressed);
  }

  void operator()(const protocol::GamepadAxisCmd& c) {
    logRecv(id, "GAMEPAD_AXIS", [&] { return Attrs{{"axis", c.AxisID}, {"value", c.Value}}; });
    s.trackGamepadAxis(id, c.AxisID, c.Value);
    warnIf(in().GamepadAxis(c.AxisID, c.Value), "GamepadAxis error", id);
    if (ev().OnGamepadAxis) ev().OnGamepadAxis(id, c.AxisID, c.Value);
  }

  void operator()(const protocol::GamepadBtnCmd& c) {
    logRecv(id, "GAMEPAD_BTN", [&] { return Attrs{{"button", c.ButtonID}, {"state", c.State}}; });
    bool pressed = c.State == 1;
    s.trackHeldGamepadButton(id, c.ButtonID, pressed);
    warnIf(in().GamepadButton(c.ButtonID, pressed), "GamepadButton error", id);
    if (ev().OnGamepadButton) ev().OnGamepadButton(id, c.ButtonID, pressed);
  }

  void operator()(const protocol::PingCmd& c) {
    logRecv(id, "PING", [&] { return Attrs{{"timestamp", c.Timestamp}}; });
    // The device's timestamp goes back as it came, so no clock of this side enters into it.
    auto r = w->Write(protocol::EncodePong(c.Timestamp));
    if (!r) base::log::Warn("failed to send PONG", {{"device", id}, {"error", r.error()}});
  }

  void operator()(const protocol::LatencyReportCmd& c) {
    logRecv(id, "LATENCY_REPORT", [&] { return Attrs{{"rtt_us", c.RTT}, {"throughput_bps", c.Throughput}}; });
    s.tracker_.UpdateLatency(id, c.RTT);
    // A device that is not streaming has no streamer; its report then updates only the tracker and
    // the callback. The throughput goes to the streamer alone.
    if (auto st = s.tracker_.GetStreamer(id)) s.streamerObserveLatency(id, *st, c.RTT, c.Throughput);
    if (ev().OnLatencyUpdate) ev().OnLatencyUpdate(id, c.RTT);
  }

  void operator()(const protocol::PenCmd& c) {
    logRecv(id, "PEN", [&] {
      return Attrs{{"flags", base::Hex02(c.Flags)}, {"x", c.X},          {"y", c.Y},
                   {"pressure", c.Pressure},        {"tilt_x", c.TiltX}, {"tilt_y", c.TiltY},
                   {"rotation", c.Rotation}};
    });
    // Two sets of coordinates are in play: the backend gets the placed x and y, while the callback
    // and the streamer get the device's own c.X and c.Y.
    auto [x, y] = s.placePen(id, c.Flags, c.X, c.Y);
    warnIf(in().PenInput(c.Flags, x, y, c.Pressure, c.TiltX, c.TiltY, c.Rotation), "PenInput error", id);
    if (ev().OnPenInput) ev().OnPenInput(c.Flags, c.X, c.Y, c.Pressure, c.TiltX, c.TiltY, c.Rotation);
    if (auto st = s.tracker_.GetStreamer(id)) s.streamerPenAt(id, *st, c.X, c.Y);
  }

  void operator()(const protocol::TileNackCmd& c) {
    logRecv(id, "TILE_NACK", [&] { return Attrs{{"count", c.Tiles.size()}}; });
    if (auto st = s.tracker_.GetStreamer(id)) s.handleTileNack(id, *st, c);
  }

  void operator()(const protocol::ModeSwitchCmd& c) {
    logRecv(id, "MODE_SWITCH", [&] { return Attrs{{"mode", c.Mode}}; });
    // Pen proximity and the re-entry mark are dealt with before the mode handler runs, and the
    // callback comes last, when the server's own work on the switch is done.
    s.releasePenProximity(id);
    s.markPointerReentryNeeded(id);
    s.handleModeSwitch(w, id, c.Mode);
    if (ev().OnModeSwitch) ev().OnModeSwitch(id, c.Mode);
  }

  void operator()(const protocol::GestureCmd& c) {
    logRecv(id, "GESTURE", [&] { return Attrs{{"fingers", c.Fingers}, {"direction", c.Direction}}; });
    s.playGesture(id, c.Fingers, c.Direction);
  }

  void operator()(const protocol::TextCmd& c) {
    logRecv(id, "TEXT", [&] { return Attrs{{"len", c.Text.size()}}; });
    s.typeText(id, c.Text);
  }

  void operator()(const protocol::MoveAbsCmd& c) {
    logRecv(id, "MOVE_ABS", [&] { return Attrs{{"x", c.X}, {"y", c.Y}}; });
    // The pen is let go before the mouse position is injected. As with PEN, the backend gets the
    // mapped position and the streamer the device's own.
    s.releasePenProximity(id);
    auto [x, y] = s.reenterPointer(id, s.currentPointerLayout(), c.X, c.Y);
    warnIf(in().MouseMoveAbsolute(x, y), "MouseMoveAbsolute error", id);
    if (auto st = s.tracker_.GetStreamer(id)) s.streamerPenAt(id, *st, c.X, c.Y);
  }

  void operator()(const protocol::WatchCmd& c) {
    logRecv(id, "WATCH", [&] {
      return Attrs{{"stream_id", c.StreamID},
                   {"level", c.Level},
                   {"origin_x", c.OriginTileX},
                   {"origin_y", c.OriginTileY},
                   {"tiles_w", c.TilesW},
                   {"tiles_h", c.TilesH},
                   {"seq", c.Seq}};
    });
    s.handleWatch(id, c);
  }

  void operator()(const protocol::UnwatchCmd& c) {
    logRecv(id, "UNWATCH", [&] { return Attrs{{"stream_id", c.StreamID}}; });
    // Runs even when the device has no streamer; only the call after it depends on one.
    s.forgetWatch(id, c.StreamID);
    if (auto st = s.tracker_.GetStreamer(id)) s.streamerUnwatch(id, *st, c.StreamID);
  }

  void operator()(const protocol::StreamSettingsCmd& c) {
    logRecv(id, "STREAM_SETTINGS", [&] {
      return Attrs{{"quality", c.Quality}, {"max_fps", c.MaxFPS}, {"refine_idle", c.RefineIdle}};
    });
    s.setStreamSettings(id, c.Quality, c.MaxFPS, c.RefineIdle);
  }

  void operator()(const protocol::PanZoomCmd& c) {
    logRecv(id, "PANZOOM", [&] {
      return Attrs{
          {"phase", c.Phase}, {"intent", c.Intent}, {"dx", c.DX}, {"dy", c.DY}, {"scale", c.ScaleFactor()}};
    });
    // The session's lock is taken and dropped inside handlePanZoom, so the callback below runs
    // without it.
    s.handlePanZoom(id, c);
    if (ev().OnPanZoom) ev().OnPanZoom(id, c);
  }

  void operator()(const protocol::InstallGamepadCmd&) {
    base::log::Info("recv INSTALL_GAMEPAD", {{"device", id}});
    s.handleInstallGamepad(id);
  }

  void operator()(const protocol::ShortcutCmd& c) {
    logRecv(id, "SHORTCUT", [&] { return Attrs{{"steps", c.Steps.size()}}; });
    s.runShortcut(id, c);
  }

  void operator()(const protocol::AppCaptureCmd& c) { s.handleAppCapture(w, id, c); }

  // A phone on a lossy link sends VERSION again until SERVER_CAPS reaches it.
  void operator()(const protocol::VersionCmd& c) {
    logRecv(id, "VERSION again", [&] { return Attrs{{"version", c.Version}}; });
  }

  // What only the server sends.
  template <typename C>
  void operator()(const C& c) {
    // Overload resolution prefers the operators above for their exact types, so this template
    // takes only the kinds without one. A kind newly added to the variant therefore still compiles
    // without a handler and ends up as this warning.
    base::log::Warn("recv unknown command", {{"device", id}, {"opcode", base::Hex02(c.Opcode())}});
  }
};

void Server::dispatch(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID,
                      base::ByteView msg) {
  // A hook replaces parsing and routing altogether; nothing below runs for that message.
  if (dispatchHook) {
    dispatchHook(w, deviceID, msg);
    return;
  }
  auto cmd = protocol::Parse(msg);
  if (!cmd) {
    // Only an unknown opcode is answered, with an ERROR that carries it back; a message that fails
    // to parse for another reason is logged and gets no reply.
    if (auto unknown = protocol::AsUnknownOpcode(cmd.error())) {
      base::log::Warn("unknown opcode", {{"device", deviceID}, {"opcode", base::Hex02(unknown->Opcode)}});
      auto r = w->Write(protocol::EncodeError(unknown->Opcode));
      if (!r) base::log::Warn("failed to send ERROR response", {{"device", deviceID}, {"error", r.error()}});
      return;
    }
    base::log::Warn("parse error", {{"device", deviceID}, {"error", cmd.error()}});
    return;
  }
  // The handler runs on the calling thread, so one that sleeps, such as a held-back button
  // release, delays the caller too.
  std::visit(commandRouter{*this, w, deviceID}, *cmd);
}

input::Backend& Server::inputBackend() {
  // Made once, on first use, and shared by all Server objects; it has no state, so sharing it
  // between threads does no harm.
  static nullBackend none;
  return input_ ? *input_ : none;
}

// ---- Sessions ----

std::shared_ptr<deviceSession> Server::session(const std::string& deviceID) {
  std::lock_guard lock(sessMu_);
  // Makes the session on first use. The caller's shared_ptr keeps it alive even if dropSession
  // takes it out of the map meanwhile.
  auto& s = sessions_[deviceID];
  if (!s) s = std::make_shared<deviceSession>();
  return s;
}

// Unlike session(), never creates one, so releasing input for an unknown device leaves no empty
// session behind.
std::shared_ptr<deviceSession> Server::lookupSession(const std::string& deviceID) {
  std::lock_guard lock(sessMu_);
  auto it = sessions_.find(deviceID);
  return it == sessions_.end() ? nullptr : it->second;
}

// Copies the map so that a caller can lock each session's mu after sessMu_ is free. Nothing in
// this file takes a session's mu while it holds sessMu_; keep to that, as a session's mu can be
// held through slow work.
std::map<std::string, std::shared_ptr<deviceSession>> Server::sessionsSnapshot() {
  std::lock_guard lock(sessMu_);
  return sessions_;
}

void Server::dropSession(const std::string& deviceID) {
  std::lock_guard lock(sessMu_);
  sessions_.erase(deviceID);
}

// Erases the entry only if it is still this very session, so a teardown that finishes late does
// not remove the session a newer record has put there.
void Server::dropSession(const std::string& deviceID, const std::shared_ptr<deviceSession>& s) {
  if (!s) return;
  std::lock_guard lock(sessMu_);
  auto it = sessions_.find(deviceID);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

// Counts the calling thread as a user of the device's session, or returns null when the record's
// connection is over. The check against torn-down records and the choice of session happen under
// sessMu_, the entry itself under the session's own mu.
std::shared_ptr<deviceSession> Server::enterSession(const std::string& deviceID, uint64_t record) {
  std::shared_ptr<deviceSession> s;
  {
    std::lock_guard lock(sessMu_);
    // tornDown_ keeps the highest record torn down for each device: with 5 stored, records up to 5
    // are refused and 6 may enter.
    if (auto t = tornDown_.find(deviceID); t != tornDown_.end() && record <= t->second) return nullptr;
    auto& slot = sessions_[deviceID];
    // An older record's session that its teardown has closed stays with that
    // teardown; this record starts afresh.
    if (!slot || (slot->record < record && slot->closed.load())) slot = std::make_shared<deviceSession>();
    if (slot->record > record) return nullptr;  // a newer record owns it: this connection is over
    // A session made outside any connection, or left by an older record
    // whose teardown has not reached it yet, carries over as on a rebinding.
    slot->record = record;
    s = slot;
  }
  std::lock_guard lock(s->mu);
  // Checked again under mu, since closeSession may have run after sessMu_ was dropped, or the
  // session of this same record may already be closed. closeSession sets the flag under mu as
  // well, so a user is either on the list before it starts waiting or is turned away here.
  if (s->closed.load()) return nullptr;
  // One entry for each use: a thread that enters twice is listed twice, and each sessionUse takes
  // one entry off.
  s->users.push_back(std::this_thread::get_id());
  return s;
}

// Bars new users from the session, waits for the present ones to leave and returns it, or null if
// there is none to close. Record 0 closes whatever session the device has and marks no record as
// torn down. The session stays in the map; taking it out is left to dropSession.
std::shared_ptr<deviceSession> Server::closeSession(const std::string& deviceID, uint64_t record) {
  std::shared_ptr<deviceSession> s;
  {
    std::lock_guard lock(sessMu_);
    if (record != 0) {
      uint64_t& t = tornDown_[deviceID];
      // Never goes back: after 7, a late teardown of record 5 leaves 7 in place. It is stored even
      // when there is no session, so a straggling message cannot create one.
      t = std::max(t, record);
    }
    auto it = sessions_.find(deviceID);
    // A session already taken over by a newer record is left open.
    if (it != sessions_.end() && (record == 0 || it->second->record <= record)) s = it->second;
  }
  if (!s) return nullptr;
  std::unique_lock lock(s->mu);
  // Must come before the wait: while it is false new users could keep joining, and the wait might
  // not end.
  s->closed.store(true);
  // A use on this very thread (a shell callback that disconnects its own
  // device) cannot leave while we wait; it finds the session closed after.
  auto self = std::this_thread::get_id();
  // The wait gives up mu, which the leaving users need to take themselves off. With threads A and
  // B listed and A calling, it ends once B is gone; with an empty list it ends at once.
  s->usersLeft.wait(lock, [&] {
    return std::all_of(s->users.begin(), s->users.end(), [&](std::thread::id t) { return t == self; });
  });
  return s;
}

// Holds null when entry was refused, which the caller must test before it goes on.
Server::sessionUse::sessionUse(Server& srv, const std::string& deviceID, uint64_t record)
    : s_(srv.enterSession(deviceID, record)) {}

// Has to run on the thread that made the object, because the entry is found by the current
// thread's id.
Server::sessionUse::~sessionUse() {
  if (s_) {
    std::lock_guard lock(s_->mu);
    auto it = std::find(s_->users.begin(), s_->users.end(), std::this_thread::get_id());
    // Removes a single entry, so an outer use on the same thread still counts.
    if (it != s_->users.end()) s_->users.erase(it);
    s_->usersLeft.notify_all();
  }
}

// Tells whether a message can be handled without a wait or other long work. It looks only at raw
// bytes, before any parsing, and an opcode not listed counts as one that may take time.
bool Server::dispatchesAtOnce(base::ByteView msg) {
  // There is no opcode byte to read, so this test must come before msg[0].
  if (msg.empty()) return true;
  switch (msg[0]) {
    case protocol::OpcodeMove:
    case protocol::OpcodeScroll:
    case protocol::OpcodeHScroll:
    case protocol::OpcodeKey:
    case protocol::OpcodeGamepadAxis:
    case protocol::OpcodeGamepadBtn:
    case protocol::OpcodePing:
    case protocol::OpcodeLatencyReport:
    case protocol::OpcodePen:
      return true;
    case protocol::OpcodeBtn:
      // A release may be held back until the click has lasted long enough.
      return msg.size() >= 3 && msg[2] == 1;
    default:
      return false;
  }
}

void Server::dispatchAs(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, uint64_t record,
                        base::ByteView msg) {
  // Lives until dispatch has returned, so closeSession on another thread waits for a message being
  // handled and none starts after it.
  sessionUse use(*this, deviceID, record);
  if (!use) {
    base::log::Debug("message after the device's teardown dropped", {{"device", deviceID}});
    return;
  }
  dispatch(w, deviceID, msg);
}

// Held input is kept for each device apart, so that a disconnect releases what that device held
// and not what another one holds.
void Server::trackHeldKey(const std::string& deviceID, uint16_t code, bool pressed) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  trackHeld(s->heldKeys, code, pressed);
}

void Server::trackHeldMouseButton(const std::string& deviceID, uint8_t button, bool pressed) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  trackHeld(s->heldMouseButtons, button, pressed);
}

void Server::trackHeldGamepadButton(const std::string& deviceID, uint8_t button, bool pressed) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  trackHeld(s->heldGamepadButtons, button, pressed);
}

void Server::trackGamepadAxis(const std::string& deviceID, uint8_t axis, int16_t value) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  // An axis counts as held at any value but 0: -300 marks it deflected, 0 marks it centred.
  trackHeld(s->deflectedAxes, axis, value != 0);
}

void Server::noteMousePress(const std::string& deviceID, uint8_t button) {
  auto now = inputClock_->SteadyNow();
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  s->mouseDownAt.try_emplace(button, now);  // a repeated press keeps the first time
}

// Waits out what is left of minClickHold since the noted press. A press 20 ms ago gives a sleep of
// 30 ms; one 50 ms ago or more gives none.
void Server::holdMouseRelease(const std::string& deviceID, uint8_t button) {
  auto s = lookupSession(deviceID);
  if (!s) return;
  base::Duration rest{};
  {
    std::lock_guard lock(s->mu);
    auto it = s->mouseDownAt.find(button);
    // A release without a noted press goes through at once.
    if (it == s->mouseDownAt.end()) return;
    base::Duration held = inputClock_->SteadyNow() - it->second;
    // Removed here because noteMousePress keeps an existing time; a leftover entry would make the
    // next click look long and skip its wait.
    s->mouseDownAt.erase(it);
    if (held < minClickHold) rest = minClickHold - held;
  }
  // Sleeps after mu is dropped, so others that need the session are not held up for the length of
  // the click.
  if (rest > base::Duration::zero()) inputSleep_(rest, {});
}

void Server::releaseHeldInputs(const std::string& deviceID) {
  releaseHeldInputs(deviceID, lookupSession(deviceID));
}

// Takes the session itself, so it also works on one that closeSession returned and the map may no
// longer hold. A null session skips the device's own lists but still reaches the backend's key
// state.
void Server::releaseHeldInputs(const std::string& deviceID, const std::shared_ptr<deviceSession>& s) {
  if (s) {
    std::vector<uint16_t> keys;
    std::vector<uint8_t> buttons, pad, axes;
    {
      std::lock_guard lock(s->mu);
      // Swapping empties the lists under the lock: a second call finds nothing to release, and the
      // injections below run without holding mu.
      keys.swap(s->heldKeys);
      buttons.swap(s->heldMouseButtons);
      pad.swap(s->heldGamepadButtons);
      axes.swap(s->deflectedAxes);
    }
    if (!keys.empty() || !buttons.empty() || !pad.empty() || !axes.empty()) {
      base::log::Debug("releasing input held at disconnect", {{"device", deviceID},
                                                              {"keys", listText(keys)},
                                                              {"mouse_buttons", listText(buttons)},
                                                              {"gamepad_buttons", listText(pad)},
                                                              {"gamepad_axes", listText(axes)}});
    }
    input::Backend& b = inputBackend();
    // Goes from the end of the list to its start, so [29, 46] releases 46 and then 29. A failed
    // release is logged and the rest still go out.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (auto r = b.KeyPress(*it, false); !r) {
        base::log::Warn("KeyPress error (held key release)",
                        {{"device", deviceID}, {"keycode", *it}, {"error", r.error()}});
      }
    }
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
      if (auto r = b.MouseButton(*it, false); !r) {
        base::log::Warn("MouseButton error (held button release)",
                        {{"device", deviceID}, {"button", *it}, {"error", r.error()}});
      }
    }
    for (auto it = pad.rbegin(); it != pad.rend(); ++it) {
      if (auto r = b.GamepadButton(*it, false); !r) {
        base::log::Warn("GamepadButton error (held button release)",
                        {{"device", deviceID}, {"button", *it}, {"error", r.error()}});
      }
    }
    // A stick or d-pad direction still deflected is centred.
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      if (auto r = b.GamepadAxis(*it, 0); !r) {
        base::log::Warn("GamepadAxis error (deflected axis release)",
                        {{"device", deviceID}, {"axis", *it}, {"error", r.error()}});
      }
    }
  }
  // Comes after the swap, so the keys just released no longer count as held by this device.
  releaseBackendKeyState(deviceID);
}

// Resets the backend's own key state, but only once no device holds a key:
// another device's held key must stay down.
void Server::releaseBackendKeyState(const std::string& deviceID) {
  // Resetting key state is an optional ability of a backend. The cast gives null both for a
  // backend without it and for no backend at all.
  auto* releaser = dynamic_cast<input::HeldKeyReleaser*>(input_.get());
  if (!releaser) return;
  size_t held = 0;
  for (const auto& [id, s] : sessionsSnapshot()) {
    std::lock_guard lock(s->mu);
    // Adds up the keys of all devices: one key on one device and two on another make 3, and the
    // reset is skipped.
    held += s->heldKeys.size();
  }
  if (held > 0) {
    base::log::Debug("skipping backend key-state release, device still holding keys",
                     {{"device", deviceID}, {"held", held}});
    return;
  }
  if (auto r = releaser->ReleaseHeldKeys(); !r) {
    base::log::Warn("backend held-key release error", {{"device", deviceID}, {"error", r.error()}});
  }
}

void Server::reportInputError(const std::string& deviceID, std::string_view op,
                              const base::Result<void>& result) {
  if (result) return;
  // A blocked injection goes to the callback with the program's name and is not logged, even when
  // no callback is set.
  if (auto blocked = input::AsBlockedError(result.error())) {
    if (events_.OnInputBlocked) events_.OnInputBlocked(blocked->Program);
    return;
  }
  base::log::Warn(fmt::format("{} error", op), {{"device", deviceID}, {"error", result.error()}});
}

// Plays the mapped keys as one chord: a mapping of A, B, C presses A, B, C and then releases C, B,
// A. The keys are not put on the held list, since all are released before this returns.
void Server::playGesture(const std::string& deviceID, uint8_t fingers, uint8_t direction) {
  std::vector<uint16_t> keys = config_.GetGestureMapping(fingers, direction);
  if (keys.empty()) {
    base::log::Debug("unmapped gesture",
                     {{"device", deviceID}, {"fingers", fingers}, {"direction", direction}});
    return;
  }
  input::Backend& b = inputBackend();
  // A failed press does not end the loop, and each key still gets its release below.
  for (uint16_t k : keys) warnIf(b.KeyPress(k, true), "KeyPress error (gesture press)", deviceID);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    warnIf(b.KeyPress(*it, false), "KeyPress error (gesture release)", deviceID);
  }
}

void Server::typeText(const std::string& deviceID, const std::string& text) {
  // The limit counts characters, not bytes: in UTF-8 an accented letter of two bytes counts as
  // one. Text exactly at the limit is typed; longer text is dropped whole, not cut.
  size_t chars = base::RuneCount(text);
  if (chars > protocol::MaxTextRunes) {
    base::log::Warn("TEXT too long to type in one command, dropped",
                    {{"device", deviceID}, {"chars", chars}, {"limit", protocol::MaxTextRunes}});
    return;
  }
  auto r = inputBackend().TypeText(text);
  if (!r) {
    base::log::Warn("TypeText error", {{"device", deviceID}, {"error", r.error()}});
    // Reached only when the backend fails; text over the limit has already returned above without
    // this callback.
    if (events_.OnTextFailed) events_.OnTextFailed(text, r.error());
  }
}

// ---- Capabilities and the game-controller driver ----

uint8_t Server::gamepadCaps() {
  // Without a backend nothing can be injected, so no controller is offered. A backend that does
  // not report on controllers is taken as ready, and a reported value other than the two named
  // below counts as none.
  if (!input_) return protocol::GamepadNone;
  auto* r = dynamic_cast<input::GamepadReporter*>(input_.get());
  if (!r) return protocol::GamepadReady;
  switch (r->GamepadSupport()) {
    case input::GamepadReady:
      return protocol::GamepadReady;
    case input::GamepadNeedsDriver:
      return protocol::GamepadNeedsDriver;
    default:
      return protocol::GamepadNone;
  }
}

void Server::sendServerCaps(DeviceWriter& w) {
  auto r = w.Write(protocol::EncodeServerCaps(gamepadCaps(), kServerOS));
  if (!r) base::log::Debug("failed to send SERVER_CAPS", {{"error", r.error()}});
}

void Server::broadcastServerCaps() {
  // Encoded once, so each device gets the same answer even if the driver's state changes during
  // the loop.
  base::Bytes caps = protocol::EncodeServerCaps(gamepadCaps(), kServerOS);
  for (const DeviceSnapshot& d : tracker_.Snapshot()) {
    auto w = tracker_.GetWriter(d.DeviceID);
    // A device can lose its connection between the snapshot and this lookup.
    if (!w) continue;
    auto r = w->Write(caps);
    if (!r) base::log::Debug("failed to send SERVER_CAPS", {{"device", d.DeviceID}, {"error", r.error()}});
  }
}

// Installs the driver on a task of its own, so the device's messages are not held up, and lets one
// install run at a time. A request that comes during an install is dropped, not queued.
void Server::handleInstallGamepad(const std::string& deviceID) {
  bool idle = false;
  // The exchange tests and sets in one step, so of two requests at the same moment only one gets
  // through.
  if (!gamepadInstall_.running.compare_exchange_strong(idle, true)) {
    base::log::Info("gamepad driver install already in progress, ignoring request", {{"device", deviceID}});
    return;
  }
  // Copies deviceID into the task, which can outlive this call and the caller's string.
  const bool started = startInputTask([this, deviceID] {
    struct reopen {
      // Opens the gate however the task ends. It is destroyed after the broadcast below, so a new
      // install cannot start before the devices have been told of this one.
      gamepadInstallGate& gate;
      ~reopen() { gate.running.store(false); }
    } gate{gamepadInstall_};
    auto r = input::InstallGamepad(input_.get());
    if (!r) {
      base::log::Error("gamepad driver install failed", {{"device", deviceID}, {"error", r.error()}});
    } else {
      base::log::Info("gamepad driver installed at the user's request", {{"device", deviceID}});
    }
    // Sent after a failure as well, and to all connected devices, because the driver's state
    // concerns each of them.
    broadcastServerCaps();
  });
  // The gate opens again as the task would have opened it.
  if (!started) gamepadInstall_.running.store(false);
}

bool Server::startInputTask(std::function<void()> task) {
  // The task and what it holds are gone before Done; inputTasks_ joins the
  // thread.
  return inputTasks_.threads.Start(std::move(task), inputTasks_.wg);
}

void Server::persistLastSeen(const std::string& deviceID, base::WallTime lastSeen) {
  // A default time means the device has no last-seen time, so what the configuration holds is left
  // as it is.
  if (lastSeen == base::WallTime{}) return;
  // Cut down to whole seconds: 12:00:05.9 is stored as 12:00:05.
  std::string text = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(lastSeen));
  auto r = config_.UpdateDevice(deviceID, [&](config::Device& d) { d.LastSeen = text; });
  if (!r) base::log::Warn("failed to persist last_seen", {{"device", deviceID}, {"error", r.error()}});
}

// ---- Pan and zoom ----

panzoom::GestureEnv Server::panZoomEnv() {
  // The callbacks set below capture this, so they may be called only while the Server lives;
  // input, window and clock are copied in.
  panzoom::GestureEnv env;
  env.input = input_;
  env.window = window_;
  env.capturePosition = [this]() -> std::optional<std::array<int32_t, 4>> {
    auto r = capturePosition();
    if (!r) return std::nullopt;
    return std::array<int32_t, 4>{r->left, r->top, r->width, r->height};
  };
  env.desktopSize = [this]() -> std::optional<std::pair<int32_t, int32_t>> {
    auto r = desktopBounds();
    // Lets no empty size through: 0 by 1080 becomes nullopt, so whoever gets a size can divide by
    // it.
    if (!r || r->width <= 0 || r->height <= 0) return std::nullopt;
    return std::pair{r->width, r->height};
  };
  env.lastAppID = [this] { return lastWindow().AppID; };
  env.anchorMapper = [this](uint16_t x, uint16_t y) { return mapPenToAbsolute(x, y); };
#ifdef _WIN32
  env.os = "windows";
#else
  env.os = "linux";
#endif
  env.clock = inputClock_;
  return env;
}

void Server::handlePanZoom(const std::string& deviceID, const protocol::PanZoomCmd& cmd) {
  std::shared_ptr<deviceSession> s = session(deviceID);
  // Held through the whole step, since the gesture's methods ending in Locked rely on the caller
  // for this lock.
  std::lock_guard lock(s->mu);
  // The gesture is made on the device's first PANZOOM and then kept in the session for later ones.
  if (!s->panZoom) {
    // The watchdog reaches the session it was armed in, not a later one of
    // the same device, and nothing once the session is gone. Its release
    // waits for the session's lock and injects, so it runs off the timer
    // thread; it needs nothing of the server, which may be gone by then.
    std::weak_ptr<deviceSession> weak = s;
    // The callback holds the session weakly because the session owns the gesture: a shared_ptr
    // here would close a circle and keep both alive for good.
    s->panZoom = std::make_shared<panzoom::Gesture>(panZoomEnv(), deviceID,
                                                    [weak, run = panZoomIdleRunner_](uint64_t generation) {
                                                      run([weak, generation] {
                                                        // Holds the session for the length of the release,
                                                        // so it cannot be destroyed while its lock is taken.
                                                        auto held = weak.lock();
                                                        if (!held) return;
                                                        std::lock_guard l(held->mu);
                                                        if (held->panZoom)
                                                          held->panZoom->releaseStaleLocked(generation);
                                                      });
                                                    });
  }
  s->panZoom->handleLocked(cmd);
}

void Server::releasePanZoom(const std::string& deviceID) {
  releasePanZoom(deviceID, lookupSession(deviceID));
}

// Takes the session directly, so a teardown can end the gesture of a session that is no longer in
// the map.
void Server::releasePanZoom(const std::string&, const std::shared_ptr<deviceSession>& s) {
  if (!s) return;
  std::lock_guard lock(s->mu);
  // A device that never sent PANZOOM has no gesture, and none is made just to be released.
  if (s->panZoom) s->panZoom->releaseLocked();
}

}  // namespace kavrin::server
