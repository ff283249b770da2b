// Watch control: a device's WATCH, UNWATCH and STREAM_SETTINGS become its
// streamer over the current capture backend, and its declared watches are
// re-armed when the shell replaces that backend. Also the foreground-window
// watcher, which runs while a device wants application reports, and the
// server-side effects of MODE_SWITCH and APP_CAPTURE.
#include "server/internal/server/watch.h"

#include <algorithm>

#include "base/log.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/framing.h"
#include "server/internal/server/server.h"
#include "server/internal/streamer/frame_source.h"
#include "server/internal/streamer/streamer.h"

namespace kavrin::server {

namespace {

// Lets the streamer write through a device's connection without knowing its transport. Only a
// FramedWriter has a payload limit and a backlog to report; for another writer the limit stays 0
// and Backlogged() is false.
class writerAdapter final : public streamer::Writer {
 public:
  explicit writerAdapter(std::shared_ptr<DeviceWriter> w) : w_(std::move(w)) {
    framed_ = dynamic_cast<FramedWriter*>(w_.get());
    // MaxMessagePayload() returns an int, so a size_t above INT32_MAX is clamped before the cast,
    // which could otherwise yield a negative limit.
    if (framed_) limit_ = static_cast<int>(std::min<size_t>(framed_->MaxMessagePayload(), INT32_MAX));
  }
  base::Result<size_t> Write(base::ByteView message) override { return w_->Write(message); }
  int MaxMessagePayload() const override { return limit_; }
  bool Backlogged() const override { return framed_ && framed_->Backlogged(); }

 private:
  std::shared_ptr<DeviceWriter> w_;
  // Not owned: it points into the object that w_ keeps alive.
  const FramedWriter* framed_ = nullptr;  // w_ itself over USB
  int limit_ = 0;
};

// Forwards each call to the shared streamer::Streamer. The tracker hands out plain Streamer
// handles, and the handlers below cast them back to watchStreamer to reach the watch calls.
class tileStreamer final : public watchStreamer {
 public:
  explicit tileStreamer(std::shared_ptr<streamer::Streamer> s) : s_(std::move(s)) {}

  // The new writer gets its own adapter, so the payload limit and the backlog follow the new
  // transport when a device changes from DTLS to USB.
  void Rebind(std::shared_ptr<DeviceWriter> w) override { s_->Rebind(streamWriter(std::move(w))); }
  void InvalidateAll() override { s_->InvalidateAll(); }
  void Stop() override { s_->Stop(); }
  void Watch(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
             uint16_t tilesH) override {
    s_->Watch(streamID, level, originX, originY, tilesW, tilesH);
  }
  void Unwatch(uint8_t streamID) override { s_->Unwatch(streamID); }
  int WatchCount() override { return s_->WatchCount(); }
  void UpdateSettings(uint8_t quality, uint8_t maxFPS, bool refineIdle) override {
    s_->UpdateSettings(quality, maxFPS, refineIdle);
  }
  std::optional<base::Bytes> CurrentScreenConfig() override { return s_->CurrentScreenConfig(); }
  void PenAt(uint16_t x, uint16_t y) override { s_->PenAt(x, y); }
  void ObserveRTT(uint32_t rttUS) override { s_->ObserveRTT(rttUS); }
  void ObserveThroughput(uint32_t bytesPerSec) override { s_->ObserveThroughput(bytesPerSec); }
  void InvalidateTiles(std::span<const protocol::FrameTile> tiles) override { s_->InvalidateTiles(tiles); }
  bool InvalidateAllThrottled() override { return s_->InvalidateAllThrottled(); }

 private:
  std::shared_ptr<streamer::Streamer> s_;
};

// A device without a snapshot is reported as "dtls"; the result is used for log attributes only.
const char* transportOf(const std::optional<DeviceSnapshot>& d) { return d && d->ViaUSB ? "usb" : "dtls"; }

}  // namespace

std::shared_ptr<streamer::Writer> streamWriter(std::shared_ptr<DeviceWriter> w) {
  return std::make_shared<writerAdapter>(std::move(w));
}

// The source comes from the caller and may be shared with other streamers. If Start fails, the new
// streamer is dropped here and only the error goes back.
base::Result<std::shared_ptr<watchStreamer>> startTileStreamer(std::shared_ptr<streamer::FrameSource> source,
                                                               std::shared_ptr<DeviceWriter> w,
                                                               const streamSettings& s) {
  auto st = streamer::Streamer::New(std::move(source));
  auto r = st->Start(streamWriter(std::move(w)), s.quality, s.maxFPS, s.refineIdle);
  if (!r) return base::Fail(r.error());
  return std::shared_ptr<watchStreamer>(std::make_shared<tileStreamer>(std::move(st)));
}

// ---- Screen slot ----

std::shared_ptr<screen::Backend> Server::screenBackend() {
  std::lock_guard lock(mu_);
  return screen_;
}

// Reads backend, source and generation under one lock, so the three belong together. The caller
// later passes the generation to screenGenIs to learn whether the screen was replaced meanwhile.
// Without a screen, or on a closed server, both pointers are null.
Server::screenSourceView Server::screenSource() {
  std::lock_guard lock(mu_);
  // A closed server starts no capture task.
  if (!screen_ || closed_) return {nullptr, nullptr, screenGen_};
  // Made on first use and then kept, so every streamer over this backend shares one source until
  // ReplaceScreen takes it out of the slot.
  if (!frameSource_) frameSource_ = streamer::NewFrameSource(screen_);
  return {screen_, frameSource_, screenGen_};
}

bool Server::screenGenIs(uint64_t gen) {
  std::lock_guard lock(mu_);
  return screenGen_ == gen;
}

// Stops a source only when the slot no longer holds it, because the current source may be feeding
// other devices' streamers. An empty slot, as ReplaceScreen leaves it, counts as superseded too.
// Stop runs after mu_ is released.
void Server::retireSource(const std::shared_ptr<streamer::FrameSource>& source) {
  bool superseded;
  {
    std::lock_guard lock(mu_);
    superseded = frameSource_ != source;
  }
  if (superseded && source) source->Stop();
}

// Swaps the slot first, then stops the streamers of the old screen, then their source, and only
// then re-arms the declared watches over the new backend. A null backend stops the streaming but
// leaves the declarations in the sessions, so a later call with a real backend brings them back.
void Server::ReplaceScreen(std::shared_ptr<screen::Backend> backend) {
  std::shared_ptr<streamer::FrameSource> old;
  bool haveBackend = backend != nullptr;
  {
    std::lock_guard lock(mu_);
    old = std::move(frameSource_);
    frameSource_.reset();
    screen_ = std::move(backend);
    // Raised before the streamers are stopped below: a start that took the old source and checks
    // its generation after this point fails with errScreenReplaced and is retried on the new
    // screen.
    ++screenGen_;
    // The pin belonged to the old backend; the flag stays false unless pinTabletToScreen succeeds
    // on the new one.
    tabletPinned_ = false;
  }
  for (const auto& d : tracker_.Snapshot()) {
    tracker_.StopStreamer(d.DeviceID);
    markPenWarpNeeded(d.DeviceID);
  }
  // Comes after the loop, so the streamers reading from this source have been told to stop before
  // it ends.
  if (old) old->Stop();
  pinTabletToScreen();
  if (!haveBackend) return;
  // Walks sessions, which may include devices that are not connected; applyWatch finds no writer
  // for those and ignores them.
  for (const auto& [deviceID, sess] : sessionsSnapshot()) {
    // Copied out because applyWatch must run without sess->mu: on its way to a new streamer it
    // takes the same mutex in streamSettingsFor.
    std::vector<protocol::WatchCmd> watches;
    {
      std::lock_guard lock(sess->mu);
      for (const auto& [id, cmd] : sess->declaredWatches) watches.push_back(cmd);
    }
    for (const auto& cmd : watches) {
      base::log::Info("re-arming screen watch over the new backend",
                      {{"device", deviceID}, {"stream_id", cmd.StreamID}});
      applyWatch(deviceID, cmd, true);
    }
  }
}

// Pinning is optional for a backend: one that is no TabletPinner, or no backend at all, makes the
// cast null and leaves tabletPinned_ false. A failed pin does the same. PinTablet is called
// without holding mu_.
void Server::pinTabletToScreen() {
  auto backend = screenBackend();
  auto* pinner = dynamic_cast<screen::TabletPinner*>(backend.get());
  if (!pinner) return;
  auto r = pinner->PinTablet();
  if (!r) {
    base::log::Info("screen: tablet pin failed, will use cursor warp", {{"error", r.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  tabletPinned_ = true;
}

// ---- WATCH, UNWATCH, STREAM_SETTINGS ----

std::shared_ptr<watchStreamer> Server::watchStreamerOf(const std::string& deviceID) {
  // Null when the device has no streamer or when its streamer is not a watchStreamer.
  return std::dynamic_pointer_cast<watchStreamer>(tracker_.GetStreamer(deviceID));
}

// Declared before it is applied, so that a WATCH that cannot start now, for instance because there
// is no screen, is still known to ReplaceScreen.
void Server::handleWatch(const std::string& deviceID, const protocol::WatchCmd& cmd) {
  declareWatch(deviceID, cmd);
  applyWatch(deviceID, cmd, false);
}

void Server::declareWatch(const std::string& deviceID, const protocol::WatchCmd& cmd) {
  auto sess = session(deviceID);
  std::lock_guard lock(sess->mu);
  // One entry per stream: a later WATCH for the same stream replaces the earlier one, and only the
  // latest is re-armed.
  sess->declaredWatches[cmd.StreamID] = cmd;
}

// Tells whether the WATCH repeats the last sequence number seen on its stream, and records the
// number. Sequence numbers 5, 5, 6 on one stream give false, true, false. Only the last number is
// kept, so 5, 6, 5 gives false all three times.
bool Server::noteWatchSeq(const std::string& deviceID, const protocol::WatchCmd& cmd) {
  auto sess = session(deviceID);
  std::lock_guard lock(sess->mu);
  auto it = sess->lastWatchSeq.find(cmd.StreamID);
  bool retransmit = it != sess->lastWatchSeq.end() && it->second == cmd.Seq;
  sess->lastWatchSeq[cmd.StreamID] = cmd.Seq;
  return retransmit;
}

void Server::ackWatch(DeviceWriter& w, const std::string& deviceID, const protocol::WatchCmd& cmd) {
  auto r = w.Write(protocol::EncodeWatchAck(cmd.StreamID, cmd.Seq));
  if (!r) {
    base::log::Warn("WATCH_ACK write error",
                    {{"device", deviceID}, {"stream_id", cmd.StreamID}, {"error", r.error()}});
  }
}

// Starts the device's streamer if needed, adds the watch to it and acknowledges. With `rearm` the
// command is replayed from the session rather than received, so no ack is written and no sequence
// number is noted.
void Server::applyWatch(const std::string& deviceID, const protocol::WatchCmd& cmd, bool rearm) {
  auto w = tracker_.GetWriter(deviceID);
  if (!w) {
    base::log::Info("WATCH for a device that is no longer connected, ignoring",
                    {{"device", deviceID}, {"stream_id", cmd.StreamID}, {"rearm", rearm}});
    return;
  }
  // A replayed command carries the sequence number of its original and would look like a
  // retransmission, so re-arming skips the check. For a received one the number is noted before
  // the start is tried, so a repeat is recognised even if the first attempt was parked or failed.
  bool retransmit = rearm ? false : noteWatchSeq(deviceID, cmd);
  auto started = startStreamer(deviceID, cmd);
  if (!started) {
    const auto& err = started.error();
    // Having no screen is no failure: the WATCH is acknowledged and its declaration waits in the
    // session for ReplaceScreen.
    if (base::Is(err, errNoScreen)) {
      base::log::Info("WATCH parked",
                      {{"device", deviceID}, {"stream_id", cmd.StreamID}, {"reason", "screen backend nil"}});
      if (!rearm) ackWatch(*w, deviceID, cmd);
      return;
    }
    // No ack here, since the device it would go to has left the registry.
    if (base::Is(err, ErrDeviceGone)) {
      base::log::Info("WATCH for a device that is no longer connected, ignoring",
                      {{"device", deviceID}, {"stream_id", cmd.StreamID}});
      return;
    }
    base::log::Warn("streamer start error", {{"device", deviceID}, {"error", err}});
    if (!rearm) ackWatch(*w, deviceID, cmd);
    return;
  }
  auto st = std::dynamic_pointer_cast<watchStreamer>(started->streamer);
  if (started->started) base::log::Info("streamer started", {{"device", deviceID}});
  if (st) {
    st->Watch(cmd.StreamID, cmd.Level, cmd.OriginTileX, cmd.OriginTileY, cmd.TilesW, cmd.TilesH);
    // A repeated WATCH on stream 0 that finds its streamer already running gets the current
    // SCREEN_CONFIG once more, ahead of the ack. If this call has just started the streamer,
    // nothing is written again.
    if (retransmit && cmd.StreamID == 0 && !started->started) {
      if (auto cfg = st->CurrentScreenConfig()) {
        auto r = w->Write(*cfg);
        if (!r) {
          base::log::Warn("re-announce SCREEN_CONFIG error", {{"device", deviceID}, {"error", r.error()}});
        } else {
          base::log::Info("re-announced SCREEN_CONFIG for retransmitted WATCH", {{"device", deviceID}});
        }
      }
    }
  }
  if (!rearm) ackWatch(*w, deviceID, cmd);
  // Only a newly started streamer asks for this, re-armed ones included; a further WATCH on a
  // running streamer leaves the pen and pointer state alone.
  if (started->started && cmd.StreamID == 0) {
    markPenWarpNeeded(deviceID);
    markPointerReentryNeeded(deviceID);
  }
}

// Tries again whenever the screen was replaced during the start. Success and every other error
// return at once. The first try is followed by at most screenSwapRetries more: with a value of 2,
// the third failure returns errScreenReplaced.
base::Result<EnsureStreamerResult> Server::startStreamer(const std::string& deviceID,
                                                         const protocol::WatchCmd& cmd) {
  for (int attempt = 1;; ++attempt) {
    staleStreamer stale;
    // createStreamer cannot stop what it made in vain, because it runs inside EnsureStreamer; it
    // leaves the streamer and its source in `stale`, which is fresh for each attempt.
    auto r = tracker_.EnsureStreamer(deviceID, [&](std::shared_ptr<DeviceWriter> w) {
      return createStreamer(deviceID, std::move(w), stale);
    });
    // Stopping joins the capture task: never under the registry's lock,
    // which every device's datagrams take.
    if (stale.streamer) stale.streamer->Stop();
    if (stale.source) retireSource(stale.source);
    if (r || !base::Is(r.error(), errScreenReplaced)) return r;
    base::log::Info("screen replaced while starting streamer, retrying",
                    {{"device", deviceID}, {"stream_id", cmd.StreamID}, {"attempt", attempt}});
    if (attempt > screenSwapRetries) return base::Fail(errScreenReplaced);
  }
}

base::Result<std::shared_ptr<Streamer>> Server::createStreamer(const std::string& deviceID,
                                                               std::shared_ptr<DeviceWriter> w,
                                                               staleStreamer& stale) {
  auto src = screenSource();
  if (!src.backend) return base::Fail(errNoScreen);
  auto st = newStreamer_(src.source, std::move(w), streamSettingsFor(deviceID));
  if (!st) return base::Fail(st.error());
  // Runs ahead of the generation check, so a screen replaced from within the hook is noticed by
  // it.
  if (streamerStartedHook_) streamerStartedHook_();
  // Checked after the streamer has started, since ReplaceScreen may have run at any moment since
  // screenSource was read. Returning the streamer regardless would register one that reads from
  // the old screen.
  if (screenGenIs(src.gen)) return std::shared_ptr<Streamer>(*st);
  // Made against a replaced screen: the caller stops both once the
  // registry's lock is released.
  stale.streamer = *st;
  stale.source = src.source;
  return base::Fail(errScreenReplaced);
}

// Looks the session up without creating one; a device with no session, or one that has stored no
// settings, gets the defaults with idle refinement off.
streamSettings Server::streamSettingsFor(const std::string& deviceID) {
  streamSettings def{defaultStreamQuality, defaultStreamMaxFPS, false};
  auto sess = lookupSession(deviceID);
  if (!sess) return def;
  std::lock_guard lock(sess->mu);
  return sess->streamSettings.value_or(def);
}

// Removes the declaration so that ReplaceScreen does not re-arm a stream the device has given up.
// The running streamer is not touched here; streamerUnwatch deals with that.
void Server::forgetWatch(const std::string& deviceID, uint8_t streamID) {
  auto sess = lookupSession(deviceID);
  if (!sess) return;
  std::lock_guard lock(sess->mu);
  if (streamID == protocol::UnwatchAllStreams) {
    sess->declaredWatches.clear();
  } else {
    sess->declaredWatches.erase(streamID);
  }
}

void Server::streamerUnwatch(const std::string& deviceID, Streamer& st, uint8_t streamID) {
  auto* ws = dynamic_cast<watchStreamer*>(&st);
  if (!ws) return;
  ws->Unwatch(streamID);
  // A streamer with no watches left is stopped; the next WATCH starts one again through
  // EnsureStreamer.
  if (ws->WatchCount() == 0) tracker_.StopStreamer(deviceID);
}

void Server::setStreamSettings(const std::string& deviceID, uint8_t quality, uint8_t maxFPS,
                               bool refineIdle) {
  auto sess = session(deviceID);
  {
    std::lock_guard lock(sess->mu);
    // Stored even while no streamer runs, because createStreamer reads the settings from the
    // session at the next start. The lock is released before a running streamer is updated.
    sess->streamSettings = streamSettings{quality, maxFPS, refineIdle};
  }
  if (auto st = watchStreamerOf(deviceID)) st->UpdateSettings(quality, maxFPS, refineIdle);
}

void Server::handleTileNack(const std::string& deviceID, Streamer& st, const protocol::TileNackCmd& cmd) {
  auto* ws = dynamic_cast<watchStreamer*>(&st);
  if (!ws) return;
  if (!cmd.FullRefresh()) {
    ws->InvalidateTiles(cmd.Tiles);
  } else if (!ws->InvalidateAllThrottled()) {
    base::log::Debug("TILE_NACK full refresh throttled", {{"device", deviceID}});
  }
}

void Server::streamerPenAt(const std::string&, Streamer& st, uint16_t x, uint16_t y) {
  if (auto* ws = dynamic_cast<watchStreamer*>(&st)) ws->PenAt(x, y);
}

void Server::streamerObserveLatency(const std::string&, Streamer& st, uint32_t rttUS, uint32_t throughput) {
  auto* ws = dynamic_cast<watchStreamer*>(&st);
  if (!ws) return;
  ws->ObserveRTT(rttUS);
  ws->ObserveThroughput(throughput);
}

// ---- MODE_SWITCH and APP_CAPTURE ----

void Server::handleModeSwitch(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID,
                              uint8_t mode) {
  auto change = tracker_.UpdateInputMode(deviceID, mode);
  updateWindowWatcher();
  // Sent only when capture turns from off to on, so a repeated MODE_SWITCH does not bring the same
  // window again.
  if (change.isCapturing && !change.wasCapturing && w) sendActiveWindow(*w);
}

void Server::handleAppCapture(const std::shared_ptr<DeviceWriter>& w, const std::string& deviceID,
                              const protocol::AppCaptureCmd& cmd) {
  auto [result, found] = tracker_.SetAppCapture(deviceID, cmd);
  if (!found) return;
  const char* transport = transportOf(tracker_.Get(deviceID));
  base::log::Info("recv APP_CAPTURE", {{"transport", transport},
                                       {"device", deviceID},
                                       {"seq", cmd.Seq},
                                       {"mode", cmd.Mode},
                                       {"enabled", cmd.Enabled},
                                       {"applied", result.Applied},
                                       {"capture", result.After}});
  updateWindowWatcher();
  if (!w) return;
  // The ack carries the capture state that resulted, which can differ from the one requested, and
  // it is written before any ACTIVE_WINDOW.
  auto r = w->Write(protocol::EncodeAppCaptureAck(cmd.Seq, result.Mode, result.After));
  if (!r) {
    base::log::Debug("failed to send APP_CAPTURE_ACK",
                     {{"transport", transport}, {"device", deviceID}, {"error", r.error()}});
  }
  if (result.After && !result.Before) sendActiveWindow(*w);
}

// ---- Foreground-window watcher and ACTIVE_WINDOW ----

window::Info Server::lastWindow() {
  std::shared_lock lock(lastWindowMu_);
  return lastWindow_;
}

void Server::setLastWindow(const window::Info& info) {
  std::unique_lock lock(lastWindowMu_);
  lastWindow_ = info;
}

// Keeps the window watch running until the token is stopped, restarting it after each end. The
// pause doubles from windowWatchRetryMin up to windowWatchRetryMax: a minimum of 1 s would give 1
// s, 2 s, 4 s and so on.
void Server::runWindowWatcher(std::stop_token ctx) {
  base::Duration delay = windowWatchRetryMin;
  for (;;) {
    base::log::Debug("window: watcher started");
    auto started = windowClock_->SteadyNow();
    auto r = window_->Watch(ctx, [this, ctx](const window::Info& info) { onWindowChange(ctx, info); });
    if (ctx.stop_requested()) break;
    // A watch that lasted long enough clears the earlier failures, so the next pause starts from
    // the minimum again.
    if (windowClock_->SteadyNow() - started >= windowWatchStable) delay = windowWatchRetryMin;
    if (!r && !base::Is(r.error(), window::ErrWatchCanceled)) {
      base::log::Warn("window watcher stopped, restarting", {{"error", r.error()}, {"in", delay}});
    } else {
      base::log::Debug("window: watcher ended by itself, restarting", {{"in", delay}});
    }
    if (!windowClock_->Sleep(delay, ctx)) break;
    delay = std::min(2 * delay, windowWatchRetryMax);
  }
  base::log::Debug("window: watcher stopped");
}

void Server::onWindowChange(std::stop_token ctx, const window::Info& info) {
  if (ctx.stop_requested()) return;
  // Going from a known window to none is reported once; further empty reports are dropped.
  if (info == window::Info{} && lastWindow() == window::Info{}) return;
  // Stored before the broadcast, so a device that turns capture on meanwhile is sent this window
  // rather than the previous one.
  setLastWindow(info);
  broadcastActiveWindow(info);
  if (events_.OnActiveWindow) events_.OnActiveWindow(info);
}

// The message is encoded once for all receivers. A write that fails is logged and the remaining
// devices are still served.
void Server::broadcastActiveWindow(const window::Info& info) {
  auto msg = protocol::EncodeActiveWindow(info.Title, info.AppID, info.Version, kServerOS);
  for (const auto& d : tracker_.Snapshot()) {
    if (!d.AppCapture) continue;
    auto w = tracker_.GetWriter(d.DeviceID);
    if (!w) continue;
    auto r = w->Write(msg);
    if (!r) base::log::Debug("failed to send ACTIVE_WINDOW", {{"device", d.DeviceID}, {"error", r.error()}});
  }
}

void Server::sendActiveWindow(DeviceWriter& w) {
  if (!window_) return;
  auto info = lastWindow();
  // Nothing is sent until a window with a title or an application ID is known; a version alone
  // does not count.
  if (info.Title.empty() && info.AppID.empty()) return;
  auto r = w.Write(protocol::EncodeActiveWindow(info.Title, info.AppID, info.Version, kServerOS));
  if (!r) base::log::Debug("failed to send initial ACTIVE_WINDOW", {{"error", r.error()}});
}

void Server::sendActiveWindowOnConnect(const std::string& deviceID) {
  auto d = tracker_.Get(deviceID);
  if (!d || !d->AppCapture) return;
  // The device may have left since its snapshot was taken, so the writer is checked as well.
  if (auto w = tracker_.GetWriter(deviceID)) sendActiveWindow(*w);
}

}  // namespace kavrin::server
