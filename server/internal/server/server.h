// The device server: one per process. It owns what lives while it listens on
// its UDP port (the socket and its demultiplexer, the key exchange's serving
// loop, the DTLS listener and one task per DTLS connection) and what lives
// across listening periods (the key-exchange stores, the connection registry,
// the device sessions).
//
// Tasks of one listening period are counted in `wg_`; the period ends when the
// serve task has closed the port, torn every device down and seen `wg_` reach
// zero. StopListening waits for that; Close is the end of the server's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/threadset.h"
#include "server/internal/config/config.h"
#include "server/internal/input/input.h"
#include "server/internal/keyexchange/keyexchange.h"
#include "server/internal/keyexchange/ratelimit.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/conn.h"
#include "server/internal/server/mux.h"
#include "server/internal/server/pointer.h"
#include "server/internal/server/registry.h"
#include "server/internal/server/usb.h"
#include "server/internal/server/watch.h"
#include "server/internal/window/window.h"

namespace kavrin::dtls {
class Context;
class Session;
}  // namespace kavrin::dtls

namespace kavrin::panzoom {
struct GestureEnv;
}  // namespace kavrin::panzoom

namespace kavrin::screen {
class Backend;
}  // namespace kavrin::screen

namespace kavrin::streamer {
class FrameSource;
}  // namespace kavrin::streamer

namespace kavrin::server {

inline const base::Sentinel ErrAlreadyListening{"server is already listening"};

inline constexpr base::Duration defaultHandshakeTimeout = std::chrono::seconds(5);
inline constexpr base::Duration versionTimeout = std::chrono::seconds(5);
inline constexpr base::Duration defaultDeviceIdleTimeout = std::chrono::seconds(10);
// Overrides in nanoseconds (0: the default), read atomically; for tests.
inline std::atomic<int64_t> handshakeTimeoutNS{0};
inline std::atomic<int64_t> deviceIdleTimeoutNS{0};
base::Duration handshakeTimeout();
base::Duration deviceIdleTimeout();

// Sizes of the read buffers: the first message, and every later one.
inline constexpr size_t kVersionReadBuffer = 64;
inline constexpr size_t kMessageReadBuffer = 8192;

// The operating system named in SERVER_CAPS.
#ifdef _WIN32
inline constexpr std::string_view kServerOS = "windows";
#else
inline constexpr std::string_view kServerOS = "linux";
#endif

// What the server reports to the shell. Each runs synchronously on the task
// where its event happens; an empty one is skipped.
struct EventCallbacks {
  std::function<void(const std::string& deviceID)> OnDeviceConnected;
  std::function<void(const std::string& deviceID)> OnDeviceDisconnected;
  // Set when OnDeviceDisconnected stores the device's last_seen itself: the
  // teardown then leaves it to that one save, instead of first saving the
  // time of the last datagram, which would be replaced at once.
  bool DisconnectRecordsLastSeen = false;
  std::function<void(const std::string& deviceID, uint32_t rttUS)> OnLatencyUpdate;
  std::function<void(const std::string& deviceID, uint8_t mode)> OnModeSwitch;
  std::function<void(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX, int16_t tiltY,
                     uint16_t rotation)>
      OnPenInput;
  std::function<void(uint16_t code, bool down)> OnKeyEvent;
  std::function<void(const std::string& deviceID, uint8_t axis, int16_t value)> OnGamepadAxis;
  std::function<void(const std::string& deviceID, uint8_t button, bool pressed)> OnGamepadButton;
  std::function<void(const std::string& deviceID, const protocol::PanZoomCmd& cmd)> OnPanZoom;
  std::function<void(const window::Info& info)> OnActiveWindow;
  std::function<void(const std::string& program)> OnInputBlocked;
  std::function<void(const std::string& text, const base::Error& err)> OnTextFailed;
};

struct deviceSession;
struct shortcutQueue;
struct shortcutSegment;

// Admits one game-controller driver installation at a time, across devices.
struct gamepadInstallGate {
  std::atomic<bool> running{false};
};

// Tasks that command handling starts beside the connection tasks (shortcut
// playback, the driver install). Destroying it stops their waits and waits
// for them, so it must be destroyed before whatever they use.
struct inputTaskGroup {
  base::WaitGroup wg;
  std::stop_source stop;
  base::ThreadSet threads;  // their threads
  ~inputTaskGroup() {
    stop.request_stop();
    wg.Wait();
    threads.JoinAll();
  }
};

class Server {
 public:
  // Builds the key-exchange stores (their sweepers start now), the registry
  // and the limiters. Nothing listens yet.
  static base::Result<std::unique_ptr<Server>> New(config::Manager& cfg,
                                                   std::shared_ptr<input::Backend> input,
                                                   std::shared_ptr<screen::Backend> screen,
                                                   std::shared_ptr<window::Backend> window,
                                                   EventCallbacks events);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a listening period on `port` (0: any free port). A port outside
  // 0..65535 (a hand-edited setting) is a listen error, never another port.
  base::Result<void> StartListening(int port);
  // Ends the current period and waits until it has ended. Harmless when idle.
  void StopListening();
  // Final shutdown; does not wait for the serve task (the destructor does).
  base::Result<void> Close();

  // Ends one device's connection and tears it down on the caller's task.
  base::Result<void> Disconnect(const std::string& deviceID);
  // Withdraws the device's session key and hello tokens and disconnects it.
  void RevokeDevice(const std::string& deviceID);
  // Installs the device's hello tokens (text form) in the live set.
  void AdoptHelloTokens(const std::string& deviceID, const std::vector<std::string>& tokens);

  std::vector<DeviceSnapshot> Devices() const { return tracker_.Snapshot(); }
  std::optional<DeviceSnapshot> Device(const std::string& deviceID) const { return tracker_.Get(deviceID); }

  // The socket's local address while listening; for tests and logs.
  base::NetAddr LocalAddr() const;

  // Handles every message after VERSION on the device's connection task.
  // Replaceable for tests.
  std::function<void(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, base::ByteView msg)>
      dispatchHook;

  ConnectionTracker& tracker() { return tracker_; }
  // Connection tasks of the current period waiting to accept a session (or
  // about to); for tests.
  int waitingConnectionTasks() const;

 private:
  Server(config::Manager& cfg, std::shared_ptr<input::Backend> input, std::shared_ptr<window::Backend> window,
         EventCallbacks events);

  struct Period;
  base::Result<std::shared_ptr<Period>> start(int port);
  void serve(std::shared_ptr<Period> p);
  bool spawn(Period& p, std::function<void()> task);
  void acceptLoop(std::shared_ptr<Period> p);
  // How many connection tasks wait for sessions: as many as devices may be
  // connected, by the current setting.
  int connectionTasks() const;
  void handleConnection(std::shared_ptr<Period> p, std::shared_ptr<PeerConn> peer);
  bool validateVersion(dtls::Session& sess, const std::string& deviceID);
  void readLoop(Period& p, dtls::Session& sess, PeerConn& peer, const std::shared_ptr<DeviceWriter>& writer,
                const std::string& deviceID, const BindResult& bound);
  base::Result<base::SecretBytes> pskCallback(std::string_view hint);
  void releaseSupersededConnection(const std::shared_ptr<DeviceConn>& old);

  // Per-device command handling.
  void dispatch(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, base::ByteView msg);
  void sendServerCaps(DeviceWriter& w);
  void sendActiveWindowOnConnect(const std::string& deviceID);
  void resetPenState(const std::string& deviceID);
  // Tears down the device whose registry record `record` was removed (0: the
  // device's session whatever record it belongs to).
  void teardownDevice(const std::string& deviceID, uint64_t record, base::WallTime lastSeen);
  void persistLastSeen(const std::string& deviceID, base::WallTime lastSeen);
  void releasePenProximity(const std::string& deviceID);
  void releasePenProximity(const std::string& deviceID, const std::shared_ptr<deviceSession>& s);
  // A proximity lift: the flags it ends and where it lands (on the captured
  // display, before any mapping).
  struct penLift {
    uint8_t prevFlags = 0;
    uint16_t x = 0, y = 0;
  };
  // Clears the pen's flags and picks the lift point; none when the pen was
  // not in use. Expects the session's lock held.
  static std::optional<penLift> takePenLiftLocked(deviceSession& s);
  void injectPenLift(const std::string& deviceID, const penLift& lift);
  void releasePanZoom(const std::string& deviceID);
  void releasePanZoom(const std::string& deviceID, const std::shared_ptr<deviceSession>& s);
  void releaseHeldInputs(const std::string& deviceID);
  void releaseHeldInputs(const std::string& deviceID, const std::shared_ptr<deviceSession>& s);
  void stopShortcuts(const std::string& deviceID);
  void stopShortcuts(const std::string& deviceID, const std::shared_ptr<deviceSession>& s);
  void dropSession(const std::string& deviceID);
  void dropSession(const std::string& deviceID, const std::shared_ptr<deviceSession>& s);

  // A connection's use of its device's session, for one message or the
  // connect steps. Entering fails once the record `record` has been torn down
  // (nothing of that connection may reach the backend or make a session
  // again); a teardown waits until every use has been left.
  class sessionUse {
   public:
    sessionUse(Server& srv, const std::string& deviceID, uint64_t record);
    ~sessionUse();
    sessionUse(const sessionUse&) = delete;
    sessionUse& operator=(const sessionUse&) = delete;
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<deviceSession> s_;
  };
  std::shared_ptr<deviceSession> enterSession(const std::string& deviceID, uint64_t record);
  // Closes the session of record `record` and waits for its users to leave;
  // none when the device has no session of that record.
  std::shared_ptr<deviceSession> closeSession(const std::string& deviceID, uint64_t record);
  // dispatch, within a use of the session of record `record`; a message
  // that arrives after the record's teardown is dropped.
  void dispatchAs(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, uint64_t record,
                  base::ByteView msg);
  // Whether dispatching `msg` never waits on purpose (no click held to its
  // least length, pointer walk, typing, playback or install), so that it may
  // run on the socket's reader.
  static bool dispatchesAtOnce(base::ByteView msg);
  void updateWindowWatcher();

  // ---- Command handling: dispatch.cpp ----
  friend struct commandRouter;
  friend class ServerTestAccess;
  friend class WatchTestAccess;

  std::shared_ptr<deviceSession> session(const std::string& deviceID);
  std::shared_ptr<deviceSession> lookupSession(const std::string& deviceID);
  std::map<std::string, std::shared_ptr<deviceSession>> sessionsSnapshot();
  void trackHeldKey(const std::string& deviceID, uint16_t code, bool pressed);
  void trackHeldMouseButton(const std::string& deviceID, uint8_t button, bool pressed);
  void trackHeldGamepadButton(const std::string& deviceID, uint8_t button, bool pressed);
  void trackGamepadAxis(const std::string& deviceID, uint8_t axis, int16_t value);
  void noteMousePress(const std::string& deviceID, uint8_t button);
  void holdMouseRelease(const std::string& deviceID, uint8_t button);
  void releaseBackendKeyState(const std::string& deviceID);
  void reportInputError(const std::string& deviceID, std::string_view op, const base::Result<void>& result);
  // The input backend, or one that does nothing when the server has none.
  input::Backend& inputBackend();
  uint8_t gamepadCaps();
  void broadcastServerCaps();
  void handleInstallGamepad(const std::string& deviceID);
  void playGesture(const std::string& deviceID, uint8_t fingers, uint8_t direction);
  void typeText(const std::string& deviceID, const std::string& text);
  // Runs `task` on a thread of its own, counted in inputTasks_.
  bool startInputTask(std::function<void()> task);

  // Receivers that arrive with the screen stream, pan/zoom and the window
  // watcher; until then they only log.
  void handleWatch(const std::string& deviceID, const protocol::WatchCmd& cmd);
  void forgetWatch(const std::string& deviceID, uint8_t streamID);
  void setStreamSettings(const std::string& deviceID, uint8_t quality, uint8_t maxFPS, bool refineIdle);
  void handleModeSwitch(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID, uint8_t mode);
  void handleAppCapture(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID,
                        const protocol::AppCaptureCmd& cmd);
  void handlePanZoom(const std::string& deviceID, const protocol::PanZoomCmd& cmd);
  panzoom::GestureEnv panZoomEnv();
  void handleTileNack(const std::string& deviceID, Streamer& st, const protocol::TileNackCmd& cmd);
  void streamerUnwatch(const std::string& deviceID, Streamer& st, uint8_t streamID);
  void streamerPenAt(const std::string& deviceID, Streamer& st, uint16_t x, uint16_t y);
  void streamerObserveLatency(const std::string& deviceID, Streamer& st, uint32_t rttUS, uint32_t throughput);

  // ---- Pointer placement and pen state: pointer.cpp ----
  bool penSpansDesktop();
  bool shouldWarpForPen(const std::string& deviceID, uint8_t flags);
  std::pair<uint16_t, uint16_t> resolvePenPoint(const std::string& deviceID, uint8_t flags, uint16_t x,
                                                uint16_t y);
  std::pair<uint16_t, uint16_t> mapPenToAbsolute(uint16_t x, uint16_t y);
  // The walk before an absolute move to (x, y) on the captured display, up
  // that display's column; answers the move's point on the desktop.
  std::pair<uint16_t, uint16_t> reenterPointer(const std::string& deviceID, const pointerLayout& layout,
                                               uint16_t x, uint16_t y);
  void markPointerReentryNeeded(const std::string& deviceID);
  void markPenWarpNeeded(const std::string& deviceID);
  void warpCursorToCapturedScreen();
  // The point at which a PEN sample is injected, after the warp, re-entry
  // mark and touch bookkeeping (in desktop units when the pen spans it).
  std::pair<uint16_t, uint16_t> placePen(const std::string& deviceID, uint8_t flags, uint16_t x, uint16_t y);
  // Where the capture backend says the captured display and the whole desktop
  // are; none when it does not know (or there is no capture backend).
  std::optional<screenRect> capturePosition();
  std::optional<screenRect> desktopBounds();
  pointerLayout currentPointerLayout();

  // ---- Shortcut playback: shortcut.cpp ----
  void runShortcut(const std::string& deviceID, const protocol::ShortcutCmd& cmd);
  std::shared_ptr<shortcutQueue> shortcutQueueFor(const std::string& deviceID);
  void drainShortcuts(const std::string& deviceID, const std::shared_ptr<shortcutQueue>& q,
                      std::vector<shortcutSegment> segments);
  void playSegments(const std::string& deviceID, shortcutQueue& q,
                    const std::vector<shortcutSegment>& segments);
  bool playChord(const std::string& deviceID, const std::vector<protocol::ShortcutStep>& chord);
  bool shortcutWait(shortcutQueue& q, base::Duration wait);
  void announceShortcutKeys(const std::vector<protocol::ShortcutStep>& chord);

  // ---- Watch control, screen replacement and window reports: watch.cpp ----
 public:
  // Hands over a new capture backend, or none (before the shell closes one).
  void ReplaceScreen(std::shared_ptr<screen::Backend> backend);
  // The current capture backend, or none.
  std::shared_ptr<screen::Backend> screenBackend();
  // The last reported foreground window; empty while none is known.
  window::Info lastWindow();

 private:
  void declareWatch(const std::string& deviceID, const protocol::WatchCmd& cmd);
  void applyWatch(const std::string& deviceID, const protocol::WatchCmd& cmd, bool rearm);
  bool noteWatchSeq(const std::string& deviceID, const protocol::WatchCmd& cmd);
  void ackWatch(DeviceWriter& w, const std::string& deviceID, const protocol::WatchCmd& cmd);
  base::Result<EnsureStreamerResult> startStreamer(const std::string& deviceID,
                                                   const protocol::WatchCmd& cmd);
  // A streamer and frame source made against a screen that was replaced
  // meanwhile, to be stopped after the registry's lock is released.
  struct staleStreamer {
    std::shared_ptr<Streamer> streamer;
    std::shared_ptr<streamer::FrameSource> source;
  };
  base::Result<std::shared_ptr<Streamer>> createStreamer(const std::string& deviceID,
                                                         std::shared_ptr<DeviceWriter> w,
                                                         staleStreamer& stale);
  struct screenSourceView {
    std::shared_ptr<screen::Backend> backend;
    std::shared_ptr<streamer::FrameSource> source;
    uint64_t gen = 0;
  };
  screenSourceView screenSource();
  bool screenGenIs(uint64_t gen);
  void retireSource(const std::shared_ptr<streamer::FrameSource>& source);
  streamSettings streamSettingsFor(const std::string& deviceID);
  std::shared_ptr<watchStreamer> watchStreamerOf(const std::string& deviceID);
  void pinTabletToScreen();
  void runWindowWatcher(std::stop_token ctx);
  void onWindowChange(std::stop_token ctx, const window::Info& info);
  void setLastWindow(const window::Info& info);
  void broadcastActiveWindow(const window::Info& info);
  void sendActiveWindow(DeviceWriter& w);

  std::shared_ptr<screen::Backend> screen_;             // guarded by mu_
  std::shared_ptr<streamer::FrameSource> frameSource_;  // guarded by mu_: made on first use
  uint64_t screenGen_ = 0;                              // guarded by mu_: raised by every ReplaceScreen
  // Makes a device's streamer; replaced by tests.
  streamerFactory newStreamer_ = startTileStreamer;
  // Runs after a new streamer started, before its generation is checked; for tests.
  std::function<void()> streamerStartedHook_;

  std::mutex windowWatchMu_;
  std::shared_ptr<std::stop_source> windowWatchStop_;  // guarded by windowWatchMu_: the running watcher
  uint64_t windowWatchGen_ = 0;                        // guarded by windowWatchMu_
  std::shared_mutex lastWindowMu_;
  window::Info lastWindow_;  // guarded by lastWindowMu_
  // The clock of the watcher's restart delays; replaced by tests.
  base::Clock* windowClock_ = &base::Clock::Real();

  // ---- USB transport: usb.cpp ----
 public:
  // Seams, replaced by tests before StartListening: the service client, the
  // tunnel to a device number, and the clock of the USB waits (backoffs,
  // retry pauses, session lengths).
  std::function<base::Result<std::unique_ptr<usbMuxClient>>()> usbDialFunc = dialUSBMux;
  std::function<base::Result<std::shared_ptr<base::StreamConn>>(uint64_t muxDeviceID, std::stop_token stop)>
      usbConnectFunc = dialUSBTunnel;
  base::Clock* usbClock = &base::Clock::Real();

 private:
  void startUSBMonitor(Period& p, std::stop_token ctx);
  base::Result<std::unique_ptr<usbMuxClient>> dialUsbmuxd(std::stop_token ctx);
  void onUSBEvent(Period& p, std::stop_token ctx, const usbmux::DeviceEvent& e);
  void spawnUSBConnectLoop(Period& p, std::stop_token ctx, const std::string& udid, uint64_t muxDeviceID);
  void connectUSBDevice(std::stop_token ctx, const std::string& udid, uint64_t muxDeviceID,
                        std::stop_token stop);
  std::shared_ptr<base::StreamConn> tryUSBConnect(const std::string& udid, uint64_t muxDeviceID,
                                                  std::stop_token stop);
  void closeUSBConnection(const std::string& udid);
  void closeAllUSBConnections();
  void handleUSBConnection(std::stop_token ctx, const std::shared_ptr<base::StreamConn>& conn);
  std::optional<std::pair<std::string, std::shared_ptr<FramedWriter>>> usbHandshake(
      const std::shared_ptr<base::StreamConn>& conn);

  std::mutex usbMu_;                               // held only around the three maps, never during I/O
  std::map<std::string, usbDeviceConn> usbConns_;  // guarded by usbMu_: by udid
  std::map<std::string, uint64_t> usbDeviceIDs_;   // guarded by usbMu_: udid -> device number
  std::map<std::string, std::shared_ptr<std::stop_source>> usbLoops_;  // guarded by usbMu_: udid -> loop stop
  std::atomic<int32_t> usbLoopsLive_{0};

  config::Manager& config_;
  std::shared_ptr<input::Backend> input_;
  base::Clock& clock_ = base::Clock::Real();
  ConnectionTracker tracker_;
  EventCallbacks events_;
  std::unique_ptr<keyexchange::SessionStore> sessionStore_;
  std::unique_ptr<keyexchange::ChallengeStore> challenges_;
  std::unique_ptr<keyexchange::Handler> kexHandler_;
  std::unique_ptr<keyexchange::RateLimiter> kexLimiter_;
  std::unique_ptr<keyexchange::AggregateLimiter> kexCeiling_;
  std::shared_ptr<window::Backend> window_;

  mutable std::mutex mu_;
  std::shared_ptr<Period> period_;  // guarded by mu_: the current or last listening period
  bool listening_ = false;          // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  // The periods' serve tasks: at most the last one runs; start joins it
  // before the next period, the destructor at the end.
  base::ThreadSet serveTasks_;

  std::mutex sessMu_;
  std::map<std::string, std::shared_ptr<deviceSession>> sessions_;  // guarded by sessMu_
  // Per device, the newest registry record that has been torn down: older
  // and equal records may not enter a session again. Guarded by sessMu_.
  std::map<std::string, uint64_t> tornDown_;

  gamepadInstallGate gamepadInstall_;

  // Time for command handling: press times of the click hold, and every pause
  // taken on a connection or playback task (the click hold, the pointer
  // re-entry walk, shortcut waits, which end early when `st` is stopped).
  base::Clock* inputClock_ = &clock_;
  // The clock of a connection's idle time; tests swap it before listening.
  base::Clock* idleClock_ = &clock_;
  std::function<bool(base::Duration, std::stop_token)> inputSleep_ =
      [this](base::Duration d, std::stop_token st) { return inputClock_->Sleep(d, st); };
  // Where the captured display and the desktop are: the capture backend's
  // reports unless a test sets these. No backend makes the captured display
  // the whole desktop.
  std::function<std::optional<screenRect>()> capturePositionSource_;
  std::function<std::optional<screenRect>()> desktopBoundsSource_;
  // Runs a pan/zoom watchdog's release on a task of its own, off the clock's
  // timer thread; tests run it in place. The threads are joined, by a set
  // that the runner's copies share (the gestures may outlive the server).
  // Without a thread for it (the system has none left, logged) the release
  // runs on the timer thread after all: other timers wait for the session's
  // lock, but the device's button and keys are let go on time.
  std::function<void(std::function<void()>)> panZoomIdleRunner_ =
      [threads = std::make_shared<base::ThreadSet>()](std::function<void()> f) {
        if (!threads->TryStart(f)) f();
      };
  bool tabletPinned_ = false;  // guarded by mu_: the capture backend pinned the tablet to its screen

  // Declared last: destroyed first, while what its tasks use is still there.
  inputTaskGroup inputTasks_;
};

}  // namespace kavrin::server
